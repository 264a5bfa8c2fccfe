'use strict';
// generateFirLite at the JS boundary: argument conventions, the catch-all
// error form, the order of its checks and the result object.

const test = require('node:test');
const assert = require('node:assert/strict');
const { assertThrowsTable } = require('./fixtures/errors');
const { generateFirLite } = require('../..');

const f64 = (...v) => new Float64Array(v);
const empty = () => new Float64Array(0);
// Each call runs in milliseconds; the timeout only turns a hang into a failure.
const T = { timeout: 30000 };

test('argument errors are plain Errors with the host text or the German checks, in order', T, () => {
  const cases = [
    // [args, message]
    [[], 'Invalid argument'],
    [[[1, 2], f64(1, 2), 48000, 101, 'hann'], 'Invalid argument'],
    [['100', f64(1), 48000, 101, 'hann'], 'Invalid argument'],
    [[f64(1), undefined, 48000, 101, 'hann'], 'Invalid argument'],
    [[f64(1), f64(1), '48000', 101, 'hann'], 'A number was expected'],
    [[f64(1), f64(1), 48000, '101', 'hann'], 'A number was expected'],
    [[f64(1), f64(1), 48000, 101], 'A string was expected'],
    [[f64(1), f64(1), 48000, 101, 7], 'A string was expected'],
    // a wrong window is reported before the sample rate, the sample rate before the lengths
    [[f64(1, 2), f64(1), 0, 101, null], 'A string was expected'],
    [[f64(1, 2), f64(1), 0, 101, 'hann'], 'sampleRate muss > 0 sein'],
    [[f64(1), f64(1), -48000, 101, 'hann'], 'sampleRate muss > 0 sein'],
    [[f64(1, 2, 3), f64(1, 2, 3, 4), 48000, 101, 'hann'], 'freqs und mags muessen gleich lang sein'],
    // no NaN or infinity passes as a sample rate, a level or a crossover; each is
    // reported after the checks before it, and before the size rule
    [[f64(1, 2), f64(1), NaN, 101, 'hann'], 'sampleRate muss > 0 sein'],
    [[f64(1), f64(1), Infinity, 101, 'hann'], 'sampleRate muss > 0 sein'],
    [[f64(1, 2), f64(NaN), 48000, 101, 'hann'], 'freqs und mags muessen gleich lang sein'],
    [[f64(100, 200), f64(0, NaN), 48000, 101, 'hann', NaN], 'mags darf nur endliche Werte enthalten'],
    [[f64(100, 200), f64(Infinity, 0), 48000, 101, 'hann'], 'mags darf nur endliche Werte enthalten'],
    [[f64(100, 200), f64(0, -Infinity), 48000, 536870912, 'hann'], 'mags darf nur endliche Werte enthalten'],
    [[f64(100), f64(-3), 48000, 536870912, 'hann', NaN], 'crossoverFreq muss eine endliche Zahl sein'],
    [[f64(100), f64(-3), 48000, 101, 'hann', Infinity, false], 'crossoverFreq muss eine endliche Zahl sein'],
    [[f64(100), f64(-3), 48000, 101, 'hann', -Infinity], 'crossoverFreq muss eine endliche Zahl sein'],
    [[empty(), empty(), 48000, 536870912, 'hann'], 'nextPowerOf2: overflow'],
  ];
  assertThrowsTable(
    generateFirLite,
    cases.map(([args, message]) => [args, Error, message]),
    { plain: true },
  );
});

test('typed arrays of other element types are refused without being read', T, () => {
  for (const bad of [new Float32Array(4), new Uint8Array(32), Buffer.alloc(32), new BigInt64Array(4)]) {
    assert.throws(
      () => generateFirLite(bad, f64(1, 2, 3, 4), 48000, 101, 'hann'),
      (e) => e.constructor === Error && /Float64Array/.test(e.message),
    );
  }
});

test('a DataView is not a typed array: the host rejects it', T, () => {
  assert.throws(
    () => generateFirLite(new DataView(new ArrayBuffer(8)), f64(1), 48000, 101, 'hann'),
    { message: 'Invalid argument' },
  );
});

test('result object: keys in order, settings in effect, defaults', T, () => {
  const r = generateFirLite(empty(), empty(), 48000, 1000, 'hann');
  assert.deepEqual(Object.keys(r), ['fir', 'iirBass', 'sampleRate', 'numTaps', 'crossoverFreq', 'hybridMode']);
  assert.ok(r.fir instanceof Float64Array && r.iirBass instanceof Float64Array);
  assert.equal(r.fir.length, 1001);
  assert.equal(r.numTaps, 1001);
  assert.equal(r.iirBass.length, 10);
  assert.equal(r.sampleRate, 48000);
  assert.equal(r.crossoverFreq, 150);
  assert.equal(r.hybridMode, true);
  assert.notEqual(r.fir.buffer, r.iirBass.buffer);
  assert.equal(r.fir.byteOffset, 0);
});

test('tap counts below 3 become 3, even counts grow by one', T, () => {
  for (const [taps, expected] of [[0, 3], [1, 3], [2, 3], [-5, 3], [1000, 1001], [1001, 1001]]) {
    const r = generateFirLite(empty(), empty(), 48000, taps, '');
    assert.equal(r.numTaps, expected, String(taps));
    assert.equal(r.fir.length, expected);
  }
});

test('optional arguments are used only when their JS type fits', T, () => {
  const base = [empty(), empty(), 48000, 101, 'hann'];
  const cases = [
    // [extra args, crossoverFreq, hybridMode, iirBass length]
    [[], 150, true, 10],
    [[200], 200, true, 10],
    [['200'], 150, true, 10],
    [[null, false], 150, false, 0],
    [[undefined, 0], 150, true, 10],
    [[30000, 'false'], 30000, true, 10],
    [[0.5, true, 'x', 'ignored', 42], 0.5, true, 10],
  ];
  for (const [extra, crossoverFreq, hybridMode, bassLength] of cases) {
    const r = generateFirLite(...base, ...extra);
    assert.equal(r.crossoverFreq, crossoverFreq, JSON.stringify(extra));
    assert.equal(r.hybridMode, hybridMode, JSON.stringify(extra));
    assert.equal(r.iirBass.length, bassLength, JSON.stringify(extra));
  }
});

test('maxBoostDb limits boosts; a string leaves the 9 dB default; NaN means no limit', T, () => {
  const freqs = f64(20, 20000);
  const mags = f64(-20, -20);
  const centre = (r) => r.fir[(r.fir.length - 1) / 2];
  const limited = generateFirLite(freqs, mags, 48000, 1001, 'hann', 150, false);
  const asString = generateFirLite(freqs, mags, 48000, 1001, 'hann', 150, false, '3');
  const three = generateFirLite(freqs, mags, 48000, 1001, 'hann', 150, false, 3);
  assert.equal(centre(asString), centre(limited));
  assert.ok(centre(three) < centre(limited));
  // the centre tap is about the mean gain: 9 dB over 20 Hz..20 kHz, 1 elsewhere
  assert.ok(Math.abs(centre(limited) - ((19980 / 24000) * 10 ** (9 / 20) + 4020 / 24000)) < 0.01);
  const unlimited = generateFirLite(freqs, mags, 48000, 1001, 'hann', 150, false, NaN);
  assert.ok(Math.abs(centre(unlimited) - ((19980 / 24000) * 10 + 4020 / 24000)) < 0.01);
});

test('views with a byte offset are read from their own first element; inputs are never written', T, () => {
  const buffer = new Float64Array([999, 100, 1000, 999]).buffer;
  const freqs = new Float64Array(buffer, 8, 2);
  const mags = f64(-6, -6);
  const fromView = generateFirLite(freqs, mags, 48000, 501, 'hamming', 150, false);
  const plain = generateFirLite(f64(100, 1000), f64(-6, -6), 48000, 501, 'hamming', 150, false);
  assert.deepEqual(fromView.fir, plain.fir);
  assert.deepEqual([...new Float64Array(buffer)], [999, 100, 1000, 999]);
});
