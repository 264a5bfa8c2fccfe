#!/usr/bin/env node
'use strict';
// A stream job with a slow consumer: monitorLevels() on the rig at 10
// frames a second, read one frame every 300 ms; each minute, the frames
// taken, the drops counted and the process's resident memory.
//   node bench/stream.js [minutes (10)]
const { startRig, addSilentPlayer } = require('../lib/rig');

const minutes = Number(process.argv[2] || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const rig = await startRig();
  const removePlayer = await addSilentPlayer(rig);
  try {
    const qp = require('..');
    const id = qp.getAudioDevices().find((d) => d.isDefaultInput).id;
    const meter = qp.monitorLevels({ input: id, framesPerSecond: 10 });
    console.log('| minute | frames taken | stream time (s) | drops | resident MB |');
    console.log('|---:|---:|---:|---:|---:|');
    const t0 = Date.now();
    let taken = 0;
    let last = null;
    for (let minute = 1; minute <= minutes; minute++) {
      while (Date.now() - t0 < minute * 60000) {
        last = (await meter.next()).value;
        taken++;
        await sleep(300);
      }
      if (global.gc) global.gc();
      console.log(`| ${minute} | ${taken} | ${last.time.toFixed(1)} | ${last.drops} | ${(process.memoryUsage().rss / 2 ** 20).toFixed(1)} |`);
    }
    await meter.stop();
  } finally {
    removePlayer();
    await rig.stop();
  }
})();
