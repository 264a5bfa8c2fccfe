#!/usr/bin/env node
'use strict';
// Times real measurements on the private loopback server: how much longer a
// startSweep takes than the signal it plays, and what the impulse looks like;
// then measure() against the audio it plays, its passes back to back in one
// stream.
const { startRig, addSilentPlayer } = require('../lib/rig');

function peakIndex(v) {
  let p = 0;
  for (let i = 1; i < v.length; i++) if (Math.abs(v[i]) > Math.abs(v[p])) p = i;
  return p;
}

const qp = () => require('..');

// The rig's null sink alone renders 2 s ahead while no stream asks for less,
// and a capture opened meanwhile gets nothing until that block has played: up
// to 2 s that no sound card costs (parec on its own waits as long). So each
// measurement is timed twice: on the sink alone, with the time until its
// third buffer came in shown apart, and with another program playing silence
// on the sink at a 20 ms latency, which keeps it rendering in short blocks as
// a sound card does.
async function measureWall(m, rig, id) {
  console.log('\n| measure() | passes | audio s | sink alone s | ratio | of that, before the first buffers s | another player on the sink s | ratio (target) |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const [durationSec, passes] of [[3, 1], [3, 3], [5, 1], [5, 3]]) {
    const tailSec = 1;
    const frames = (0.5 + durationSec + tailSec + 0.25) * 48000;
    const audio = 0.5 + passes * (durationSec + tailSec + 0.25);
    const t0 = performance.now();
    let first = null;
    const onProgress = (p) => {
      if (first === null && (p.pass > 0 || p.fraction * frames >= 3 * 1024)) first = (performance.now() - t0) / 1000;
    };
    await m.measure({ output: id, input: id, durationSec, passes, tailSec, onProgress });
    const alone = (performance.now() - t0) / 1000;
    const wait = Math.max(0, first - 3 * 1024 / 48000);
    const removePlayer = await addSilentPlayer(rig, 20);
    let played;
    try {
      const t1 = performance.now();
      await m.measure({ output: id, input: id, durationSec, passes, tailSec });
      played = (performance.now() - t1) / 1000;
    } finally {
      removePlayer();
    }
    const target = `(${((1.1 * audio + 0.5) / audio).toFixed(3)})`;
    console.log(`| ${durationSec} s | ${passes} | ${audio.toFixed(2)} | ${alone.toFixed(2)} | ${(alone / audio).toFixed(3)} | ${wait.toFixed(2)} | ${played.toFixed(2)} | ${(played / audio).toFixed(3)} ${target} |`);
  }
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
    await measureWall(qp(), rig, id);
  } finally {
    await rig.stop();
  }
})();
