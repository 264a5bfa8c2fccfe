'use strict';
// Loads the module file given as the argument in whatever executable runs
// this script and uses each synchronous and asynchronous path once:
//   HOST.exe test\win\smoke.js BINARY
// Prints one JSON line and exits 0 when everything gave the expected shape.

const assert = require('node:assert/strict');
const path = require('node:path');

const binary = process.argv[2];
const m = require(path.resolve(binary));
assert.deepEqual(Object.keys(m), ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite']);
const fir = m.generateFirLite(new Float64Array([20, 1000, 20000]), new Float64Array([0, -6, 0]), 44100, 255, 'hann');
assert.equal(fir.sampleRate, 44100);
assert.equal(fir.numTaps, 255);
assert.equal(fir.fir.length, 255);
assert.equal(fir.crossoverFreq, 150);
m.computeWavelet(new Float64Array(3000).map((_, i) => Math.sin(i / 7)), 48000).then((w) => {
  assert.equal(w.numFreqs, 80);
  assert.equal(w.numTimes, 200);
  console.log(JSON.stringify({ host: path.basename(process.execPath), napi: process.versions.napi, numTimes: w.numTimes }));
});
