'use strict';
// startSweep's synchronous side and the rejections that come before any
// device is touched (no audio server is needed for these).

const test = require('node:test');
const assert = require('node:assert/strict');
const { noServerEnv } = require('../../lib/rig');
const { HARDWARE } = require('./fixtures/audio');
const { assertThrowsTable } = require('./fixtures/errors');

noServerEnv();
const { startSweep } = require('../..');

test('argument errors throw at once and return no promise', () => {
  const cases = [
    // [args, ErrorType, message]
    [[], TypeError, 'A number was expected'],
    [['0', 0, 1, 0, 1, false], TypeError, 'A number was expected'],
    [[0, null, 1, 0, 1, false], TypeError, 'A number was expected'],
    [[0, 0, '1', 0, 1, false], TypeError, 'A number was expected'],
    [[0, 0, 1, 0n, 1, false], TypeError, 'A number was expected'],
    [[0, 0, 1, 0, undefined, false], TypeError, 'A number was expected'],
    [[0, 0, 1, 0, 1], TypeError, 'A boolean was expected'],
    [[0, 0, 1, 0, 1, 1], TypeError, 'A boolean was expected'],
    [[0, 0, 1, 0, 1, false, new Float32Array(8)], TypeError, 'Argument muss ein Float64Array sein'],
    [[0, 0, 1, 0, 1, false, Buffer.alloc(8)], TypeError, 'Argument muss ein Float64Array sein'],
  ];
  assertThrowsTable(startSweep, cases);
});

test('durations are checked before any device is touched', async () => {
  const cases = [
    [0, 'durationSec muss > 0 sein'],
    [-1, 'durationSec muss > 0 sein'],
    [-Infinity, 'durationSec muss > 0 sein'],
    [NaN, 'Sweep ist leer'],
    [0.00001, 'Sweep ist leer'],
    [1e6, 'durationSec ist zu gross (hoechstens 89478 s)'],
    [Infinity, 'durationSec ist zu gross (hoechstens 89478 s)'],
  ];
  // Device IDs that exist nowhere: reaching the device would give the hardware text instead.
  await Promise.all(
    cases.map(async ([duration, message]) => {
      for (const filter of [undefined, new Float64Array([0, 1, 0])]) {
        const p = startSweep(4e9, 4e9, duration, 0, 1, false, filter);
        assert.ok(p instanceof Promise);
        await assert.rejects(p, (e) => e.constructor === Error && e.message === message, String(duration));
      }
    }),
  );
});

test('work that could never be done well is refused before any device is touched', async () => {
  const zeros = new Float64Array(5);
  const cases = [
    // [durationSec, signalType, averages, filter, message]
    [1, 0, 1001, undefined, 'averages ist zu gross (hoechstens 1000)'],
    [1, 2, 1e9, undefined, 'averages ist zu gross (hoechstens 1000)'],
    // each of these once ran one silent pass: 2^32 + 1 wraps to 1 in 32 bits, the others to 0
    [1, 2, 2 ** 32 + 1, undefined, 'averages ist zu gross (hoechstens 1000)'],
    [1, 2, Infinity, undefined, 'averages muss eine endliche Zahl sein'],
    [1, 2, -Infinity, undefined, 'averages muss eine endliche Zahl sein'],
    [1, 2, NaN, undefined, 'averages muss eine endliche Zahl sein'],
    [1, 0, 1, new Float64Array([0, NaN, 0]), 'filter darf nur endliche Werte enthalten'],
    [1, 2, 2, new Float64Array([Infinity]), 'filter darf nur endliche Werte enthalten'],
    [1, 2, 2, new Float64Array([1, -Infinity]), 'filter darf nur endliche Werte enthalten'],
    [1, 0, 1, zeros, 'filter darf nicht nur aus Nullen bestehen'],
    // a sweep whose deconvolution could not be sized, refused before it plays
    [22370, 0, 1, undefined, 'nextPowerOf2: overflow'],
  ];
  for (const [duration, code, averages, filter, message] of cases) {
    await assert.rejects(
      startSweep(4e9, 4e9, duration, code, averages, false, filter),
      (e) => e.constructor === Error && e.message === message,
      `${duration} s, code ${code}, ${averages} passes, filter ${filter}`,
    );
  }
  // the largest pass count is still taken (and fails only at the missing device)
  await assert.rejects(startSweep(4e9, 4e9, 0.01, 2, 1000, false), { message: HARDWARE });
});

test('an optional seventh argument of another kind is ignored', async () => {
  for (const seventh of [null, undefined, 3, [1, 2, 3], 'filter', new DataView(new ArrayBuffer(8))]) {
    await assert.rejects(startSweep(0, 0, 0, 0, 1, false, seventh), { message: 'durationSec muss > 0 sein' });
  }
});

// Only where a 34 GB request is refused outright: Linux's heuristic
// overcommit on a machine with less memory than that.
function allocationIsRefused() {
  try {
    const mode = require('node:fs').readFileSync('/proc/sys/vm/overcommit_memory', 'utf8').trim();
    return mode !== '1' && require('node:os').totalmem() < 30 * 2 ** 30;
  } catch {
    return false;
  }
}

test('memory exhaustion while sizing the signal rejects and the process lives on', {
  skip: allocationIsRefused() ? false : 'this machine would grant the allocation',
}, async () => {
  // 89000 s is 4.27e9 samples: 34 GB for the signal alone. (White noise: a
  // sweep that long is refused earlier, its deconvolution could not be sized.)
  await assert.rejects(startSweep(4e9, 4e9, 89000, 2, 1, false), { message: 'Nicht genug Arbeitsspeicher' });
  await assert.rejects(startSweep(4e9, 4e9, 89000, 0, 1, false), { message: 'nextPowerOf2: overflow' });
});
