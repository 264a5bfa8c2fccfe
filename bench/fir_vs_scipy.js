#!/usr/bin/env node
'use strict';
// generateFirLite, the real entry point with its argument copies and result
// object, against scipy.signal.firwin2 on the same 65536-point grid, timed in
// the same run (rounds alternate between the two); and the design from a
// measured curve of 10^6 ascending points. Prints rows of the table that
// scripts/bench-kernels.sh starts with bench/kernels_vs_fftw.
//
//   node bench/fir_vs_scipy.js [python]
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { generateFirLite } = require('..');

const python = process.argv[2] || 'python3';
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

function timeCalls(body, calls) {
  const runs = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    body();
    runs.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return median(runs);
}

// 200 log-spaced points from 20 Hz to 20 kHz, as bench/fir.js and the anchor use.
const freqs = new Float64Array(200).map((_, i) => 20 * 1000 ** (i / 199));
const mags = freqs.map((f) => 6 * Math.sin(Math.log(f)));
const design1001 = () => generateFirLite(freqs, mags, 48000, 1001, 'hann', 150, false);

const ours = [];
const anchor = [];
for (let round = 0; round < 5; round++) {
  ours.push(timeCalls(design1001, 200));
  const out = execFileSync(python, [path.join(__dirname, 'firwin2_anchor.py'), '1001', '200'], {
    encoding: 'utf8',
  });
  anchor.push(JSON.parse(out).median);
}
const a = median(ours);
const b = median(anchor);
const row = (what, anchorName, oursMs, anchorMs, ratio) =>
  console.log(`| ${what} | ${anchorName} | ${oursMs} | ${anchorMs} | ${ratio} |`);
row('generateFirLite, 1001 taps (transform 65536)', 'scipy.signal.firwin2, 1001 taps, nfreqs 32769, hann',
  (a * 1e3).toFixed(3), (b * 1e3).toFixed(3), (a / b).toFixed(2));

// A measured curve of 10^6 ascending points; the goal is absolute (50 ms).
const n = 1e6;
const dense = new Float64Array(n).map((_, i) => 10 + (24000 - 10) * (i / (n - 1)));
const denseMags = dense.map((f) => 6 * Math.sin(Math.log(f)));
const t = timeCalls(() => generateFirLite(dense, denseMags, 48000, 4097, 'hann', 150, true), 21);
row('generateFirLite, 10^6 ascending points, 4097 taps', 'goal 50 ms', (t * 1e3).toFixed(3), '50',
  (t / 0.05).toFixed(2));
