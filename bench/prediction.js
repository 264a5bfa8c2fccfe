#!/usr/bin/env node
'use strict';
// designCorrection() from a response given as points: the design's own
// 481-point grid (the anchor: its prediction read by the DTFT itself) beside
// a dense grid from another tool (65,536 points), where the prediction is
// read through a transform; seconds, the fastest of 3.
//   node bench/prediction.js
const qp = require('..');

function response(n) {
  const freqs = [];
  const magnitudeDb = [];
  for (let i = 0; i < n; i++) {
    const f = 20 * 1000 ** (i / (n - 1));
    freqs.push(f);
    magnitudeDb.push(6 * Math.sin(Math.log(f) * 3) + (f > 40 && f < 60 ? 10 : 0));
  }
  return { freqs, magnitudeDb };
}

(async () => {
  console.log('| points | taps | seconds | against the 481-point anchor |');
  console.log('|---:|---:|---:|---:|');
  for (const taps of [32768, 262144]) {
    let anchor = null;
    for (const n of [481, 65536]) {
      const r = response(n);
      let best = Infinity;
      for (let k = 0; k < 3; k++) {
        const t0 = performance.now();
        await qp.designCorrection({ ...r, taps });
        best = Math.min(best, (performance.now() - t0) / 1000);
      }
      if (anchor === null) anchor = best;
      console.log(`| ${n} | ${taps} | ${best.toFixed(2)} | ${(best / anchor).toFixed(2)}x |`);
    }
  }
})();
