'use strict';
// The interface fuzzer (test/tools/fuzz-interface.js) for a short, fixed-seed
// run: random argument lists of every JS type for the four functions, each
// call checked against the documented errors, results and settling bounds.
// A failure names its seed and case; replay it with
//   node test/tools/fuzz-interface.js --seed <seed> --case <case>

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const SCRIPT = path.resolve(__dirname, '..', 'tools', 'fuzz-interface.js');
const SEED = 20240611;

function fuzz(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [SCRIPT, ...args], { maxBuffer: 1 << 24 }, (err, stdout) => {
      resolve({ code: err ? err.code : 0, signal: err ? err.signal : null, stdout });
    });
  });
}

test('random argument lists get the documented errors, results and rejections', { timeout: 300000 }, async (t) => {
  const { code, signal, stdout } = await fuzz(['--seed', String(SEED), '--time', '45', '--measure', '24', '--json']);
  const lines = stdout.trim().split('\n');
  for (const line of lines.slice(0, -1)) t.diagnostic(line);
  const summary = JSON.parse(lines[lines.length - 1]);
  assert.deepEqual(summary.failures, [], `seed ${SEED}: ${summary.failureCount} failures`);
  assert.equal(code, 0, `fuzzer exited with ${signal || code}`);
  // the run reached every function and every way a call can end
  for (const fn of ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite']) {
    assert.ok(summary.byFunction[fn] > 0, `no call of ${fn}`);
  }
  for (const outcome of ['threw', 'returned', 'resolved', 'rejected']) {
    assert.ok(summary.outcomes[outcome] > 0, `no call ${outcome}`);
  }
  assert.ok(summary.measurementsResolved > 0, 'no measurement on the rig resolved');
});
