'use strict';
// Runs JavaScript test files with the Windows build, in the Windows node.exe
// (under Wine here):
//   node.exe test\win\run.js BINARY FILE...
// Each file runs under node's test runner with test/win/preload.js, which
// points the suite's require of the module at BINARY.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const [binary, ...files] = process.argv.slice(2);
if (!binary || files.length === 0) {
  console.error('usage: run.js BINARY FILE...');
  process.exit(2);
}
const root = path.resolve(__dirname, '..', '..');
const result = spawnSync(
  process.execPath,
  ['--require', path.join(__dirname, 'preload.js'), '--test', '--test-concurrency=1', ...files.map((f) => path.resolve(root, f))],
  { cwd: root, stdio: 'inherit', env: { ...process.env, QUORVEX_WIN_BINARY: path.resolve(binary) } },
);
if (result.error) throw result.error;
process.exit(result.status === null ? 1 : result.status);
