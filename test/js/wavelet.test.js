'use strict';
// computeWavelet at the JS boundary: promise settlement, argument errors,
// copies in and out, result shape. The numbers are the C++ tests' business.

const test = require('node:test');
const assert = require('node:assert/strict');
const { assertThrowsTable } = require('./fixtures/errors');
const { computeWavelet } = require('../..');
// The timeout only turns a hang into a failure; nothing here measures time.
const T = { timeout: 60000 };

const noise = (n, seed = 1) => {
  const v = new Float64Array(n);
  let s = seed;
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    v[i] = s / 2 ** 31 - 1;
  }
  return v;
};

test('an empty signal resolves with one instant at 0 and a map of zeros', T, async () => {
  const r = await computeWavelet(new Float64Array(0), 48000);
  assert.deepEqual(Object.keys(r), ['z', 'times', 'freqs', 'numFreqs', 'numTimes']);
  assert.equal(r.numTimes, 1);
  assert.equal(r.numFreqs, 80);
  assert.deepEqual([...r.times], [0]);
  assert.deepEqual([...r.z], new Array(80).fill(0));
  assert.equal(r.freqs[0], 40);
  assert.ok(Math.abs(r.freqs[79] - 20000) < 1e-9);
  for (const a of [r.z, r.times, r.freqs]) {
    assert.ok(a instanceof Float64Array);
    assert.equal(a.byteOffset, 0);
    assert.equal(a.buffer.byteLength, a.length * 8);
  }
});

test('argument errors throw at once and return no promise', T, () => {
  const cases = [
    // [args, ErrorType, message]
    [[], Error, 'Invalid argument'],
    [[[1, 2, 3], 48000], Error, 'Invalid argument'],
    [[new DataView(new ArrayBuffer(8)), 48000], Error, 'Invalid argument'],
    [[new Float32Array(30), 48000], TypeError, 'Argument muss ein Float64Array sein'],
    [[Buffer.alloc(240), 48000], TypeError, 'Argument muss ein Float64Array sein'],
    [[new Float64Array(30), '48000'], TypeError, 'A number was expected'],
    [[new Float64Array(30)], TypeError, 'A number was expected'],
  ];
  assertThrowsTable(computeWavelet, cases);
});

test('samples and rates that give no map are refused, and a huge rate still resolves', T, async () => {
  // Each of these once resolved with NaN cells or negative frequencies.
  for (const rate of [0, -48000, NaN, Infinity, -Infinity]) {
    await assert.rejects(computeWavelet(noise(100), rate), (e) => e.constructor === Error && e.message === 'sampleRate muss > 0 sein', String(rate));
  }
  for (const bad of [NaN, Infinity, -Infinity]) {
    const x = noise(48000);
    x[4000] = bad;
    await assert.rejects(computeWavelet(x, 48000), (e) => e.constructor === Error && e.message === 'signal darf nur endliche Werte enthalten', String(bad));
  }
  const r = await computeWavelet(noise(100), 1e12);
  assert.equal(r.numTimes, 6);
  assert.equal(r.z.length, 80 * 6);
  assert.equal(r.freqs.length, 80);
});

test('the input is copied at the call and views are read from their own first element', T, async () => {
  const signal = noise(4800);
  const expected = await computeWavelet(signal.slice(), 48000);
  const p = computeWavelet(signal, 48000);
  signal.fill(0);  // after the call: must not reach the worker
  const r = await p;
  assert.deepEqual(r.z, expected.z);

  const backing = new Float64Array(4802);
  backing.set(noise(4800), 1);
  const view = new Float64Array(backing.buffer, 8, 4800);
  assert.deepEqual((await computeWavelet(view, 48000)).z, expected.z);
});

test('the map is normalised to its strongest cell', T, async () => {
  const r = await computeWavelet(noise(9000, 3), 44100);
  assert.equal(r.numTimes, 600);
  assert.equal(r.z.length, r.numFreqs * r.numTimes);
  assert.equal(Math.max(...r.z), 0);
});

test('concurrent calls settle independently with their own results', T, async () => {
  const inputs = [0, 15, 300, 4800, 48000, 30].map((n, i) => noise(n, i + 1));
  const alone = [];
  for (const s of inputs) alone.push(await computeWavelet(s, 48000));
  const together = await Promise.all(inputs.map((s) => computeWavelet(s, 48000)));
  together.forEach((r, i) => {
    assert.equal(r.numTimes, alone[i].numTimes);
    assert.deepEqual(r.z, alone[i].z);
  });
});

test('the event loop keeps turning while a 10-second map is computed', T, async () => {
  const p = computeWavelet(noise(480000), 48000);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  const r = await p;
  clearInterval(timer);
  assert.equal(r.numTimes, 32000);
  assert.ok(ticks > 3, `only ${ticks} timer ticks while the map was computed`);
});
