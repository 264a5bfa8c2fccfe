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
// One test runner a file: under Wine a runner that goes on to a second child
// now and then stops reading it, and the run hangs.
let status = 0;
for (const file of files) {
  const result = spawnSync(
    process.execPath,
    ['--require', path.join(__dirname, 'preload.js'), '--test', '--test-timeout=120000', path.resolve(root, file)],
    { cwd: root, stdio: 'inherit', env: { ...process.env, QUORVEX_WIN_BINARY: path.resolve(binary) } },
  );
  if (result.error) throw result.error;
  if (result.status !== 0) status = result.status === null ? 1 : result.status;
}
process.exit(status);
