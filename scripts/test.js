#!/usr/bin/env node
'use strict';
// `npm test`: builds what is missing (the module, the C++ tests), then runs
// the C++ kernels' tests under ctest and the JavaScript suite under node's
// test runner. Exits non-zero when either fails. Every test has a time
// limit and so has each run, so a hang fails with its name instead of
// holding the suite.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

// Per test: the longest (the teardown table, the fault rounds) take a few minutes.
const TEST_TIMEOUT_MS = 10 * 60 * 1000;
// Per run of ctest or of the JavaScript suite.
const RUN_TIMEOUT_MS = 30 * 60 * 1000;

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', killSignal: 'SIGKILL', ...options });
  if (result.error && result.error.code === 'ETIMEDOUT') {
    console.error(`test.js: ${command} ran past ${options.timeout / 60000} minutes and was stopped`);
    return false;
  }
  if (result.error) throw result.error;
  return result.status === 0;
}

function must(command, args, options) {
  if (!run(command, args, options)) process.exit(1);
}

const cmakeJs = path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js');
must(process.execPath, [path.join(root, 'scripts', 'fetch-rtaudio.js')]);
if (fs.existsSync(path.join(root, 'build', 'CMakeCache.txt'))) {
  must('cmake', ['--build', 'build', '--parallel', jobs]);
} else {
  must(process.execPath, [cmakeJs, 'compile']);
}

must('cmake', ['-S', '.', '-B', 'build-tests', '-DQUORVEX_TESTS=ON', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
must('cmake', ['--build', 'build-tests', '--parallel', jobs]);
const nativeOk = run('ctest', ['--test-dir', 'build-tests', '--output-on-failure', '-j', jobs, '--timeout', '300'], {
  timeout: RUN_TIMEOUT_MS,
});

const jsDir = path.join(root, 'test', 'js');
const files = fs
  .readdirSync(jsDir)
  .filter((f) => f.endsWith('.test.js'))
  .sort()
  .map((f) => path.join('test', 'js', f));
const jsOk = run(process.execPath, ['--test', '--test-concurrency=1', `--test-timeout=${TEST_TIMEOUT_MS}`, ...files], {
  timeout: RUN_TIMEOUT_MS,
});

process.exit(nativeOk && jsOk ? 0 : 1);
