'use strict';
// smooth() on long curves: its time against the anchor of one pass that
// only turns the same levels into powers (10^(dB/10)) in JavaScript, in the
// same run. Linear cost keeps the ratio flat as the curves grow.
//
//   node bench/smooth.js

const { smooth } = require('..');

for (const n of [1e5, 1e6, 1e7]) {
  const freqs = Float64Array.from({ length: n }, (_, i) => 20 * 1000 ** (i / n));
  const db = Float64Array.from({ length: n }, (_, i) => 10 * Math.sin(i / 50));
  let t0 = performance.now();
  let sink = 0;
  for (let i = 0; i < n; i++) sink += 10 ** (db[i] / 10);
  const anchor = performance.now() - t0;
  t0 = performance.now();
  const out = smooth(freqs, db, 1 / 6);
  const ms = performance.now() - t0;
  if (!(out.length === n && sink > 0)) throw new Error('no result');
  console.log(`${String(n).padStart(9)} points, 1/6 octave: ${ms.toFixed(1).padStart(8)} ms, ${(ms / anchor).toFixed(2)}x the powers alone`);
}
