#!/usr/bin/env node
'use strict';
// Times generateFirLite from JavaScript (argument copies and result included).
const { generateFirLite } = require('..');

const freqs = new Float64Array(200).map((_, i) => 20 * 1000 ** (i / 199));
const mags = freqs.map((f) => 6 * Math.sin(Math.log(f)));

console.log('| taps | transform | mean ms | min ms |');
console.log('|---:|---:|---:|---:|');
for (const taps of [1001, 16385, 65535]) {
  const runs = [];
  for (let i = 0; i < 20; i++) {
    const t0 = process.hrtime.bigint();
    generateFirLite(freqs, mags, 48000, taps, 'hann', 150, true);
    runs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  runs.sort((a, b) => a - b);
  const mean = runs.reduce((a, b) => a + b, 0) / runs.length;
  const transform = Math.max(65536, 2 ** Math.ceil(Math.log2(4 * taps)));
  console.log(`| ${taps} | ${transform} | ${mean.toFixed(2)} | ${runs[0].toFixed(2)} |`);
}
