#!/usr/bin/env node
'use strict';
// live() on the rig: pink stimulus, the transfer function (48 points an
// octave) and a 1/3-octave analyzer at 10 frames a second, 48 kHz. Its cost
// beside monitorLevels() on the same stream settings as the anchor (the
// capture and frame machinery alone), both as CPU of the process per second
// of stream; the latency from a frame's end to its arrival (wall clock
// against the stream's own clock, the first frame's offset taken off); the
// latency from a sound to the first frame that shows it (a tone burst
// handed to another program that plays into the rig's sink: an upper bound,
// as it holds that program's buffer too); the resident memory each minute
// with a consumer that stalls every tenth frame.
//   node bench/live.js [minutes (2)]
const { spawn } = require('node:child_process');
const { startRig } = require('../lib/rig');

const minutes = Number(process.argv[2] || 2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU per second of stream in its steady state: counted from its second
// second on, as opening the device (the library probes every device) is
// paid once, not per frame.
async function cost(qp, make, seconds) {
  const stream = make();
  let first = null;
  let c0 = null;
  let from = 0;
  const lags = [];
  const t0 = performance.now();
  for await (const f of stream) {
    const wall = (performance.now() - t0) / 1000;
    if (first === null) first = wall - f.time;
    lags.push(wall - f.time - first);
    if (c0 === null && f.time >= 1) {
      c0 = process.cpuUsage();
      from = f.time;
    }
    if (f.time >= from + seconds && c0 !== null) break;
  }
  const c = process.cpuUsage(c0);
  await stream.stop();
  lags.sort((a, b) => a - b);
  return { cpu: (c.user + c.system) / 1e6 / seconds, lagMs: 1000 * lags[Math.floor(lags.length * 0.95)] };
}

// From the moment a 0.3 s tone burst at -10 dBFS is handed to pacat to the
// first frame whose input level rises above -40 dBFS, for `bursts` bursts a
// second apart, sorted (ms).
async function soundToFrame(qp, rig, id, bursts) {
  const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--device=quorvex_rig', '--latency-msec=10'], {
    env: { ...process.env, ...rig.env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  player.stdin.on('error', () => {});
  const burst = Buffer.alloc(14400 * 4);
  for (let i = 0; i < 14400; i++) burst.writeFloatLE(Math.SQRT2 * 10 ** (-10 / 20) * Math.sin((2 * Math.PI * 1000 * i) / 48000), i * 4);
  const stream = qp.live({ input: id, bands: 3 });
  const out = [];
  try {
    let sentAt = null;
    let quietSince = performance.now();
    let pending = false;
    for await (const f of stream) {
      const now = performance.now();
      if (sentAt !== null && f.input.rmsDbFS > -40) {
        out.push(now - sentAt);
        sentAt = null;
        if (out.length === bursts) break;
      } else if (sentAt === null && !pending && f.input.rmsDbFS < -60) {
        if (now - quietSince > 700) {
          // at any point of a frame's period, as a sound comes
          pending = true;
          setTimeout(() => {
            player.stdin.write(burst);
            sentAt = performance.now();
            pending = false;
          }, Math.random() * 100);
        }
      } else {
        quietSince = now;
      }
    }
  } finally {
    await stream.stop();
    player.kill('SIGKILL');
  }
  return out.sort((a, b) => a - b);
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
    const lat = await soundToFrame(qp, rig, id, 20);
    console.log(`\nsound to frame over ${lat.length} bursts (ms): median ${lat[lat.length >> 1].toFixed(0)}, largest ${lat[lat.length - 1].toFixed(0)}, smallest ${lat[0].toFixed(0)}`);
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
