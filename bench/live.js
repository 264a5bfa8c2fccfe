#!/usr/bin/env node
'use strict';
// live() on the rig: pink stimulus, the transfer function (48 points an
// octave) and a 1/3-octave analyzer at 10 frames a second, 48 kHz. Its cost
// beside monitorLevels() on the same stream settings as the anchor (the
// capture and frame machinery alone), both as CPU of the process per second
// of stream; the latency from a frame's end to its arrival (wall clock
// against the stream's own clock, the first frame's offset taken off); the
// resident memory each minute with a consumer that stalls every tenth frame.
//   node bench/live.js [minutes (2)]
const { startRig } = require('../lib/rig');

const minutes = Number(process.argv[2] || 2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function cost(qp, make, seconds) {
  const stream = make();
  let first = null;
  const lags = [];
  const c0 = process.cpuUsage();
  const t0 = performance.now();
  for await (const f of stream) {
    const wall = (performance.now() - t0) / 1000;
    if (first === null) first = wall - f.time;
    lags.push(wall - f.time - first);
    if (f.time >= seconds) break;
  }
  const c = process.cpuUsage(c0);
  lags.sort((a, b) => a - b);
  return { cpu: (c.user + c.system) / 1e6 / seconds, lagMs: 1000 * lags[Math.floor(lags.length * 0.95)] };
}

(async () => {
  const rig = await startRig();
  try {
    const qp = require('..');
    const id = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
    const anchor = await cost(qp, () => qp.monitorLevels({ input: id, inputChannel: [1, 2] }), 20);
    const live = await cost(qp, () => qp.live({ input: id, output: id, bands: 3 }), 20);
    console.log('| 20 s of stream | CPU (share of one core) | frame lag, 95th percentile (ms) |');
    console.log('|---|---:|---:|');
    console.log(`| monitorLevels (anchor) | ${(100 * anchor.cpu).toFixed(1)} % | ${anchor.lagMs.toFixed(0)} |`);
    console.log(`| live: 1/3-octave analyzer, transfer function | ${(100 * live.cpu).toFixed(1)} % (${(live.cpu / anchor.cpu).toFixed(1)}x) | ${live.lagMs.toFixed(0)} |`);
    console.log('\n| minute | frames taken | drops | resident MB |');
    console.log('|---:|---:|---:|---:|');
    const stream = qp.live({ input: id, output: id, bands: 24 });
    const t0 = Date.now();
    let taken = 0;
    let last = null;
    for (let minute = 1; minute <= minutes; minute++) {
      while (Date.now() - t0 < minute * 60000) {
        last = (await stream.next()).value;
        if (++taken % 10 === 0) await sleep(3000);
      }
      if (global.gc) global.gc();
      console.log(`| ${minute} | ${taken} | ${last.drops} | ${(process.memoryUsage().rss / 2 ** 20).toFixed(1)} |`);
    }
    await stream.stop();
  } finally {
    await rig.stop();
  }
})();
