#!/usr/bin/env node
'use strict';
// Stress and leak check on the private loopback server.
//
//   node --expose-gc test/tools/stress.js [--sync N (10000)] [--async N (1000)] [--max-growth-mb M (64)]
//
// 1. Concurrency: 32 computeWavelet, 200 generateFirLite and 4 startSweep at
//    once, in the main thread and in two worker threads at the same time;
//    every level map and filter must be bit for bit what a sequential run
//    gave, every measurement resolve with the sequential run's shape and a
//    finite, audible recording. (The recordings themselves cannot match: on
//    the one loopback every stream records the mix of all twelve.) A stream
//    the server refused to open under that burst ends in the hardware
//    rejection, which is counted, not a difference.
// 2. Leaks: N calls of each synchronous function and N calls of each
//    asynchronous one (startSweep: calls refused before any device is
//    touched, calls to an unknown device, and a few real short passes), with
//    the resident set size sampled after garbage collection. Exit status 1
//    when a phase grows by more than --max-growth-mb.

const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..', '..');
const HARDWARE = 'Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.';

// ---------------------------------------------------------------- workload

function noise(n, seed) {
  const v = new Float64Array(n);
  let s = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    v[i] = s / 2 ** 31 - 1;
  }
  return v;
}

function waveletInputs() {
  return Array.from({ length: 32 }, (_, i) => [noise(1500 + 1500 * i, i + 1), [48000, 44100, 96000, 8000][i % 4]]);
}

function firInputs() {
  const windows = ['hann', 'hamming', 'blackman', 'rect'];
  return Array.from({ length: 200 }, (_, i) => {
    const n = 4 + (i % 60);
    const freqs = new Float64Array(n);
    const mags = noise(n, 1000 + i).map((x) => 12 * x);
    for (let k = 0; k < n; k++) freqs[k] = 20 * 1000 ** (k / (n - 1));
    return [freqs, mags, [48000, 44100, 96000][i % 3], [101, 1001, 4096, 16385][i % 4], windows[i % 4], 80 + i, i % 2 === 0, 3 + (i % 10)];
  });
}

function sweepInputs(device, filter) {
  return [
    [device, device, 1, 0, 1, false],
    [device, device, 1, 2, 1, false],
    [device, device, 0.5, 1, 1, true],
    [device, device, 1, 0, 1, false, filter],
  ];
}

const bytes = (a) => Buffer.from(a.buffer, a.byteOffset, a.byteLength);

// What a measurement must share with the sequential run, and what its
// recording must be.
function sweepShape(r) {
  const shape = {};
  for (const [k, v] of Object.entries(r)) shape[k] = v instanceof Float64Array ? `Float64Array(${v.length})` : v;
  return shape;
}

function audible(r) {
  return [r.mic, r.ref || r.mic].every((a) => a.every(Number.isFinite) && a.some((x) => Math.abs(x) > 1e-3));
}

// One context's share of the concurrent phase: everything started at once,
// the filters designed while the maps and measurements run on the pool.
async function runAll(m, device) {
  const filter = m.generateFirLite(new Float64Array(0), new Float64Array(0), 48000, 1001, 'hann', 150, false).fir;
  const sweeps = sweepInputs(device, filter).map((args) => m.startSweep(...args).then((v) => v, (e) => e));
  const maps = waveletInputs().map(([s, fs]) => m.computeWavelet(s, fs));
  const firs = firInputs().map((args) => m.generateFirLite(...args));
  return { maps: await Promise.all(maps), firs, sweeps: await Promise.all(sweeps) };
}

async function runSequential(m, device) {
  const filter = m.generateFirLite(new Float64Array(0), new Float64Array(0), 48000, 1001, 'hann', 150, false).fir;
  const maps = [];
  for (const [s, fs] of waveletInputs()) maps.push(await m.computeWavelet(s, fs));
  const firs = firInputs().map((args) => m.generateFirLite(...args));
  const sweeps = [];
  for (const args of sweepInputs(device, filter)) sweeps.push(await m.startSweep(...args));
  return { maps, firs, sweeps };
}

// Differences between a concurrent run and the sequential one, as text.
function compare(label, run, ref, refused) {
  const problems = [];
  run.maps.forEach((r, i) => {
    const e = ref.maps[i];
    if (r.numTimes !== e.numTimes || !bytes(r.z).equals(bytes(e.z)) || !bytes(r.times).equals(bytes(e.times)) || !bytes(r.freqs).equals(bytes(e.freqs))) {
      problems.push(`${label}: level map ${i} differs`);
    }
  });
  run.firs.forEach((r, i) => {
    const e = ref.firs[i];
    if (!bytes(r.fir).equals(bytes(e.fir)) || !bytes(r.iirBass).equals(bytes(e.iirBass))) problems.push(`${label}: filter ${i} differs`);
  });
  run.sweeps.forEach((r, i) => {
    if (r instanceof Error && r.message === HARDWARE) return refused.push(`${label}: measurement ${i}`);
    if (r instanceof Error) return problems.push(`${label}: measurement ${i} rejected: ${r.message}`);
    if (JSON.stringify(sweepShape(r)) !== JSON.stringify(sweepShape(ref.sweeps[i]))) {
      problems.push(`${label}: measurement ${i} ${JSON.stringify(sweepShape(r))}, sequential ${JSON.stringify(sweepShape(ref.sweeps[i]))}`);
    }
    if (!audible(r)) problems.push(`${label}: measurement ${i} recorded silence or non-finite samples`);
  });
  return problems;
}

// ---------------------------------------------------------------- worker

if (!isMainThread) {
  const m = require(ROOT);
  parentPort.once('message', async () => {
    const result = await runAll(m, workerData.device);
    // Errors do not survive the message; send their text.
    result.sweeps = result.sweeps.map((r) => (r instanceof Error ? { error: r.message } : r));
    parentPort.postMessage(result);
  });
  parentPort.postMessage('ready');
  return;
}

// ---------------------------------------------------------------- main

function parseOptions(argv) {
  const o = { sync: 10000, async: 1000, maxGrowthMb: 64 };
  for (let i = 0; i < argv.length; i++) {
    const key = { '--sync': 'sync', '--async': 'async', '--max-growth-mb': 'maxGrowthMb' }[argv[i]];
    if (!key) throw new Error(`unknown option ${argv[i]}`);
    o[key] = Number(argv[++i]);
  }
  return o;
}

const mb = (b) => (b / 2 ** 20).toFixed(1);

function rss() {
  if (global.gc) {
    global.gc();
    global.gc();
  }
  return process.memoryUsage();
}

// Runs `count` calls of `call(i)`, `parallel` at a time for promises, with
// the resident set sampled ten times; returns the phase's figures.
async function leakPhase(name, count, parallel, call) {
  // Warm-up: the heap, and malloc's per-thread arenas (every level map runs
  // on fresh helper threads), fill up to their working size first.
  for (let i = 0; i < Math.min(500, Math.ceil(count / 2)); i++) await call(i);
  const before = rss();
  const samples = [before.rss];
  const started = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      await call(i);
      if ((i + 1) % Math.ceil(count / 10) === 0) samples.push(rss().rss);
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  const after = rss();
  const figures = {
    name,
    calls: count,
    seconds: (performance.now() - started) / 1000,
    rssBefore: before.rss,
    rssAfter: after.rss,
    growth: after.rss - before.rss,
    peak: Math.max(...samples, after.rss),
    // once the allocator has settled, a leak still shows here
    secondHalf: after.rss - samples[Math.floor(samples.length / 2)],
    heapGrowth: after.heapUsed - before.heapUsed,
    externalGrowth: after.external - before.external,
  };
  console.log(
    `stress: ${name.padEnd(44)} ${String(count).padStart(6)} calls in ${figures.seconds.toFixed(1).padStart(6)} s: ` +
      `RSS ${mb(before.rss)} -> ${mb(after.rss)} MB (${figures.growth >= 0 ? '+' : ''}${mb(figures.growth)} MB, ` +
      `${(figures.growth / count).toFixed(0)} B/call, second half ${figures.secondHalf >= 0 ? '+' : ''}${mb(figures.secondHalf)} MB, peak ${mb(figures.peak)} MB), ` +
      `heap ${figures.heapGrowth >= 0 ? '+' : ''}${mb(figures.heapGrowth)} MB, external ${figures.externalGrowth >= 0 ? '+' : ''}${mb(figures.externalGrowth)} MB`,
  );
  return figures;
}

async function main() {
  const o = parseOptions(process.argv.slice(2));
  // Twelve measurements and 96 level maps share the pool in phase 1.
  process.env.UV_THREADPOOL_SIZE ||= '16';
  if (!global.gc) console.log('stress: run with node --expose-gc for RSS figures after collection');
  const { startRig } = require(path.join(ROOT, 'lib', 'rig.js'));
  const rig = await startRig();
  // Below the server just started: with the maps on every core it would
  // otherwise accept connections so slowly that the twelve streams opened at
  // once get refused. Threads started from here on inherit this.
  try {
    require('node:os').setPriority(10);
  } catch {}
  let failed = false;
  try {
    const m = require(ROOT);
    const device = m.getAudioDevices().find((d) => d.isDefaultOutput).id;
    await m.startSweep(device, device, 0.2, 2, 1, false); // the first stream settles the latency

    // ---- 1. concurrency
    let t0 = performance.now();
    const reference = await runSequential(m, device);
    console.log(`stress: sequential reference in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    const workers = [0, 1].map(() => new Worker(__filename, { workerData: { device } }));
    await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    })));
    t0 = performance.now();
    const fromWorkers = workers.map((w) => new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
      w.postMessage('go');
    }));
    const [main, ...others] = await Promise.all([runAll(m, device), ...fromWorkers]);
    console.log(`stress: main thread and two workers at once (3 x 32 maps, 3 x 200 filters, 3 x 4 measurements) in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    await Promise.all(workers.map((w) => w.terminate()));
    others.forEach((r) => (r.sweeps = r.sweeps.map((s) => (s.error ? new Error(s.error) : s))));
    const refused = [];
    const problems = [
      ...compare('main thread', main, reference, refused),
      ...others.flatMap((r, i) => compare(`worker ${i + 1}`, r, reference, refused)),
    ];
    if (refused.length === 12) problems.push('every measurement was refused');
    for (const p of problems) console.log(`stress: FAIL ${p}`);
    console.log(`stress: concurrency: ${problems.length === 0 ? 'all results equal to the sequential run' : `${problems.length} differences`};` +
      ` ${refused.length} of 12 measurements refused by the server (hardware text)${refused.length ? `: ${refused.join(', ')}` : ''}`);
    failed = problems.length > 0;

    // ---- 2. leaks
    const fir = firInputs();
    const maps = waveletInputs().slice(0, 8);
    const phases = [];
    phases.push(await leakPhase('generateFirLite', o.sync, 1, (i) => m.generateFirLite(...fir[i % fir.length])));
    phases.push(await leakPhase('generateFirLite, refused (overflow, lengths)', o.sync, 1, (i) => {
      try {
        m.generateFirLite(fir[0][0], i % 2 ? fir[1][1] : fir[0][1], 48000, i % 2 ? 101 : 536870912, 'hann');
      } catch {}
    }));
    phases.push(await leakPhase('getAudioDevices', o.sync, 1, () => m.getAudioDevices()));
    phases.push(await leakPhase('computeWavelet', o.async, 8, (i) => m.computeWavelet(...maps[i % maps.length])));
    phases.push(await leakPhase('startSweep, refused before the device', o.async, 8, (i) =>
      m.startSweep(device, device, [0, -1, NaN, 1e6][i % 4], 0, 1, false, i % 2 ? fir[0][0] : undefined).catch(() => {})));
    phases.push(await leakPhase('startSweep, unknown device', o.async, 8, (i) =>
      m.startSweep(i % 2 ? 4e9 : device, i % 2 ? device : 4e9, 0.2, i % 6, 1, i % 3 === 0).catch((e) => {
        if (e.message !== HARDWARE) throw e;
      })));
    phases.push(await leakPhase('startSweep, real 0.1 s passes', 6, 2, (i) => m.startSweep(device, device, 0.1, i % 6, 1, i % 2 === 0)));
    for (const p of phases) {
      if (p.growth > o.maxGrowthMb * 2 ** 20) {
        console.log(`stress: FAIL ${p.name}: RSS grew by ${mb(p.growth)} MB (limit ${o.maxGrowthMb} MB)`);
        failed = true;
      }
    }
  } finally {
    await rig.stop();
  }
  console.log(`stress: ${failed ? 'FAILED' : 'passed'}`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
