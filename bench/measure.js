#!/usr/bin/env node
'use strict';
// Times real measurements on the private loopback server: how much longer a
// startSweep takes than the signal it plays, and what the impulse looks like.
const { startRig } = require('../lib/rig');

function peakIndex(v) {
  let p = 0;
  for (let i = 1; i < v.length; i++) if (Math.abs(v[i]) > Math.abs(v[p])) p = i;
  return p;
}

(async () => {
  const rig = await startRig();
  const { startSweep, getAudioDevices } = require('..');
  try {
    const id = getAudioDevices().find((d) => d.isDefaultOutput).id;
    await startSweep(id, id, 0.2, 2, 1, false);  // the server's first stream settles its latency
    console.log('| sweep | passes | nominal s | took s | overhead s | latency | peak | peak-to-floor dB |');
    console.log('|---:|---:|---:|---:|---:|---:|---:|---:|');
    for (const [duration, averages] of [[1, 1], [5, 1], [10, 1], [2, 3]]) {
      const t0 = process.hrtime.bigint();
      const r = await startSweep(id, id, duration, 0, averages, false);
      const took = Number(process.hrtime.bigint() - t0) / 1e9;
      const nominal = duration * averages + 0.8 * (averages - 1);
      const at = peakIndex(r.mic);
      let floor = 0;
      for (let i = at + 2400; i < Math.min(r.mic.length, at + 48000); i++) floor = Math.max(floor, Math.abs(r.mic[i]));
      const ratio = 20 * Math.log10(Math.abs(r.mic[at]) / floor);
      console.log(`| ${duration} s | ${averages} | ${nominal.toFixed(1)} | ${took.toFixed(2)} | ${(took - nominal).toFixed(2)} | ${at} | ${r.mic[at].toFixed(3)} | ${ratio.toFixed(1)} |`);
    }
  } finally {
    await rig.stop();
  }
})();
