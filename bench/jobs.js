#!/usr/bin/env node
'use strict';
// How long each long entry holds the JavaScript thread (the time until the
// call returns) against the whole of its work (until its promise settles),
// and how soon worker.terminate() and process.exit() come back with it in
// flight. Run against another checkout of the package to compare:
//   node bench/jobs.js [package folder (this one)]
// An entry that still works synchronously holds the thread for all of it.
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startRig } = require('../lib/rig');

const pkg = path.resolve(process.argv[2] || path.join(__dirname, '..'));

const entries = `
  const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
  const magnitudeDb = freqs.map((f) => 6 * Math.sin(f / 97) - 4 / (1 + (f / 60) ** 2));
  const decay = Float64Array.from({ length: 48000 * 10 }, (_, i) => Math.exp(-i / 24000) * Math.sin(i * 0.37 + Math.sin(i * 0.011)));
  const entries = {
    'fitParametricEq, 10 filters': () => qp.fitParametricEq({ freqs, magnitudeDb, maxFilters: 10 }),
    'fitParametricEq, 30 filters': () => qp.fitParametricEq({ freqs, magnitudeDb, maxFilters: 30 }),
    'designCorrection, 262144 taps': () => qp.designCorrection({ freqs, magnitudeDb, taps: 262144 }),
    'roomAcoustics, 10 s, third octaves': () => qp.roomAcoustics(decay, 48000, { bands: 'third' }),
    'device listing': () => (qp.listAudioDevices ? qp.listAudioDevices() : qp.getAudioDevices()),
    // Eight subwoofers at sixteen seats, each response a second long.
    ...(qp.alignSubwoofers && {
      'alignSubwoofers, 8 x 16 seats': () =>
        qp.alignSubwoofers(Array.from({ length: 8 }, (_, k) => Array.from({ length: 16 }, (_, s) => ({ ir: decay.slice(0, 48000).map((v, i) => (i === 100 + 7 * k + s ? 1 : 0.1 * v)), sampleRate: 48000, latency: 100 + 7 * k + s })))),
    }),
  };`;

const blockChild = `
  const qp = require(${JSON.stringify(pkg)});
  ${entries}
  (async () => {
    const out = {};
    for (const [name, run] of Object.entries(entries)) {
      await run(); // warm: module files, plans
      const t0 = process.hrtime.bigint();
      const r = run();
      const held = Number(process.hrtime.bigint() - t0) / 1e6;
      await r;
      out[name] = { held, whole: Number(process.hrtime.bigint() - t0) / 1e6 };
    }
    console.log(JSON.stringify(out));
  })();`;

// A worker busy with `name`, terminated; then the process exits with one in flight.
const teardownChild = (name) => `
  const { Worker } = require('node:worker_threads');
  const w = new Worker(${JSON.stringify(`
    const qp = require(${JSON.stringify(pkg)});
    ${entries}
    require('node:worker_threads').parentPort.postMessage('go');
    Promise.resolve(entries[${JSON.stringify(name)}]());
  `)}, { eval: true });
  w.once('message', () => setTimeout(async () => {
    const t0 = process.hrtime.bigint();
    await w.terminate();
    const terminate = Number(process.hrtime.bigint() - t0) / 1e6;
    const qp = require(${JSON.stringify(pkg)});
    ${entries}
    await entries[${JSON.stringify(name)}](); // warm, then once more in flight at the exit
    console.log(JSON.stringify({ terminate, exitAt: Date.now() }));
    Promise.resolve(entries[${JSON.stringify(name)}]());
    setTimeout(() => process.exit(0), 0);
  }, 100));`;

(async () => {
  const rig = await startRig();
  try {
    const block = JSON.parse(execFileSync(process.execPath, ['-e', blockChild], { encoding: 'utf8' }).trim().split('\n').pop());
    console.log(`package: ${pkg}`);
    console.log('| entry | JavaScript thread held | whole | worker.terminate() with it in flight | process.exit() with it in flight |');
    console.log('|---|---:|---:|---:|---:|');
    for (const [name, t] of Object.entries(block)) {
      const out = execFileSync(process.execPath, ['-e', teardownChild(name)], { encoding: 'utf8' });
      const ended = Date.now();
      const r = JSON.parse(out.trim().split('\n').pop());
      console.log(`| ${name} | ${t.held.toFixed(1)} ms | ${t.whole.toFixed(1)} ms | ${r.terminate.toFixed(1)} ms | ${(ended - r.exitAt).toFixed(0)} ms |`);
    }
  } finally {
    await rig.stop();
  }
})();
