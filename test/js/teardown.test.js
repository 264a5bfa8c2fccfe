'use strict';
// Teardown while the module is busy: a worker thread terminated inside each
// of the four functions, process.exit() beside a busy worker, and exits with
// long work in flight or waiting for its device. Each case runs in a process
// of its own, which must end with the exit code it asked for (never SIGABRT)
// and promptly: an exit does not wait for a measurement or a level map to
// finish.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { useRig } = require('./fixtures/audio');

const ROOT = path.resolve(__dirname, '..', '..');

useRig({ warmUp: false });

// The child prints "busy" once its work is in flight; `seconds` counts from
// there to its exit.
function runChild(script, limitSec) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], {
      cwd: ROOT,
      env: { ...process.env, QUORVEX_ROOT: ROOT },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let busyAt = null;
    let stdout = '';
    let stderr = '';
    const started = performance.now();
    child.stdout.on('data', (d) => {
      stdout += d;
      if (busyAt === null && stdout.includes('busy')) busyAt = performance.now();
    });
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), limitSec * 1000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      const now = performance.now();
      resolve({ code, signal, stdout, stderr, seconds: (now - (busyAt ?? started)) / 1000, busy: busyAt !== null });
    });
  });
}

// Inside a worker: `call` in a loop; the main thread terminates the worker
// shortly after its first message, `tries` times over, then says "done".
const terminateInside = (call, tries) => `
  const { Worker } = require('node:worker_threads');
  const body = ${JSON.stringify(`
    const m = require(process.env.QUORVEX_ROOT);
    const { parentPort } = require('node:worker_threads');
    const device = (m.getAudioDevices().find((d) => d.isDefaultOutput) || { id: 0 }).id;
    const calls = {
      fir: () => m.generateFirLite(new Float64Array([20, 2e4]), new Float64Array(2), 48000, 8193, 'hann'),
      devices: () => m.getAudioDevices(),
      wavelet: () => m.computeWavelet(new Float64Array(480000), 48000).catch(() => {}),
      sweep: () => m.startSweep(device, device, 0.5, 2, 1, false).catch(() => {}),
    };
    parentPort.postMessage('running');
    for (;;) calls[${JSON.stringify(call)}]();
  `)};
  (async () => {
    for (let i = 0; i < ${tries}; i++) {
      const w = new Worker(body, { eval: true });
      await new Promise((resolve) => {
        w.once('message', () => setTimeout(() => w.terminate(), 20 + (i % 5) * 20));
        w.once('exit', resolve);
        w.once('error', resolve);
      });
      if (i === 0) console.log('busy');
    }
    console.log('done');
  })();
`;

const cases = [
  // [label, script, exit code, seconds allowed after "busy", output expected]
  ['worker terminated inside generateFirLite', terminateInside('fir', 10), 0, 30, 'done'],
  ['worker terminated inside getAudioDevices', terminateInside('devices', 30), 0, 60, 'done'],
  ['worker terminated inside computeWavelet', terminateInside('wavelet', 10), 0, 30, 'done'],
  ['worker terminated inside startSweep', terminateInside('sweep', 10), 0, 60, 'done'],
  [
    'process.exit beside a worker inside generateFirLite',
    `
    const { Worker } = require('node:worker_threads');
    new Worker(\`
      const m = require(process.env.QUORVEX_ROOT);
      require('node:worker_threads').parentPort.postMessage('running');
      for (;;) m.generateFirLite(new Float64Array([20, 2e4]), new Float64Array(2), 48000, 8193, 'hann');
    \`, { eval: true }).once('message', () => setTimeout(() => { console.log('busy'); process.exit(7); }, 50));
    `,
    7,
    2,
  ],
  [
    'process.exit with a 30 s measurement in flight',
    `
    const m = require(process.env.QUORVEX_ROOT);
    const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
    m.startSweep(d, d, 30, 0, 1, false).then(() => console.log('settled'), () => console.log('settled'));
    setTimeout(() => { console.log('busy'); process.exit(3); }, 3000);
    `,
    3,
    1.5,
  ],
  [
    'process.exit with a long level map in flight',
    `
    const m = require(process.env.QUORVEX_ROOT);
    m.computeWavelet(new Float64Array(1e6).fill(0.25), 1e6).then(() => console.log('settled'));
    setTimeout(() => { console.log('busy'); process.exit(4); }, 1000);
    `,
    4,
    1.5,
  ],
  [
    'worker.terminate with a long measurement in flight',
    `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const m = require(process.env.QUORVEX_ROOT);
      const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
      m.startSweep(d, d, 30, 0, 1000, false).catch(() => {});
      require('node:worker_threads').parentPort.postMessage('running');
    \`, { eval: true });
    w.once('message', () => setTimeout(async () => {
      console.log('busy');
      await w.terminate();
      console.log('done');
    }, 3000));
    `,
    0,
    1.5,
    'done',
  ],
  [
    'worker.terminate with a 30-filter parametric fit in flight',
    `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const m = require(process.env.QUORVEX_ROOT);
      const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
      // One fit after another, so that one is in flight whatever the machine's speed.
      (async () => {
        for (let i = 0; i < 1000; i++) await m.fitParametricEq({ freqs, magnitudeDb: freqs.map((f) => (6 + i / 100) * Math.sin(f / 97)), maxFilters: 30 });
        console.log('settled');
      })();
      require('node:worker_threads').parentPort.postMessage('running');
    \`, { eval: true });
    w.once('message', () => setTimeout(async () => {
      console.log('busy');
      await w.terminate();
      console.log('done');
    }, 500));
    `,
    0,
    1.5,
    'done',
  ],
  [
    'process.exit with a 30-filter fit, a 262144-tap design and a third-octave analysis in flight',
    `
    const m = require(process.env.QUORVEX_ROOT);
    const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
    const magnitudeDb = freqs.map((f) => 6 * Math.sin(f / 97));
    const settled = () => console.log('settled');
    // Made before any job starts: on a loaded machine making it took long
    // enough for the first job to finish before the exit.
    const ir = Float64Array.from({ length: 480000 * 4 }, (_, i) => Math.exp(-i / 48000) * Math.sin(i));
    m.fitParametricEq({ freqs, magnitudeDb, maxFilters: 30 }).then(settled);
    m.designCorrection({ freqs, magnitudeDb, taps: 262144 }).then(settled);
    m.roomAcoustics(ir, 48000, { bands: 'third' }).then(settled);
    setTimeout(() => { console.log('busy'); process.exit(6); }, 100);
    `,
    6,
    1.5,
  ],
  [
    'worker.terminate with a level meter running, then process.exit with one that took the device over',
    `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const m = require(process.env.QUORVEX_ROOT);
      const d = m.getAudioDevices().find((x) => x.isDefaultInput).id;
      (async () => { for await (const f of m.monitorLevels({ input: d })) require('node:worker_threads').parentPort.postMessage('running'); })();
    \`, { eval: true });
    const m = require(process.env.QUORVEX_ROOT);
    w.once('message', () => setTimeout(async () => {
      // one more, on the main thread, waiting for the worker's to give the device up
      const d = m.getAudioDevices().find((x) => x.isDefaultInput).id;
      m.monitorLevels({ input: d, inputChannel: 2 }).next();
      console.log('busy');
      await w.terminate();
      console.log('done');
      process.exit(8);
    }, 300));
    `,
    8,
    1.5,
    'done',
  ],
  [
    'process.exit with a live analysis playing its stimulus',
    `
    const m = require(process.env.QUORVEX_ROOT);
    const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
    (async () => {
      for await (const f of m.live({ input: d, output: d, bands: 24 })) {
        if (f.transfer) { console.log('busy'); process.exit(9); }
      }
      console.log('settled');
    })();
    `,
    9,
    1.5,
  ],
  [
    'process.exit with measurements waiting for the device',
    `
    const m = require(process.env.QUORVEX_ROOT);
    const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
    const settled = () => console.log('settled');
    for (let i = 0; i < 2; i++) m.startSweep(d, d, 30, 0, 1, false).then(settled, settled);
    m.measure({ output: d, input: d, durationSec: 30 }).then(settled, settled);
    setTimeout(() => { console.log('busy'); process.exit(5); }, 3000);
    `,
    5,
    1.5,
  ],
  [
    // the waiting ones must give their device turns back, or the last sweep never starts
    'worker.terminate with measurements waiting for the device, then one on the main thread',
    `
    const { Worker } = require('node:worker_threads');
    const m = require(process.env.QUORVEX_ROOT);
    const w = new Worker(\`
      const m = require(process.env.QUORVEX_ROOT);
      const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
      for (let i = 0; i < 3; i++) m.startSweep(d, d, 30, 0, 1, false).catch(() => {});
      require('node:worker_threads').parentPort.postMessage('running');
    \`, { eval: true });
    w.once('message', () => setTimeout(async () => {
      console.log('busy');
      await w.terminate();
      const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
      await m.startSweep(d, d, 0.5, 0, 1, false);
      console.log('done');
    }, 3000));
    `,
    0,
    10,
    'done',
  ],
];

test('teardown with work in flight ends the process as asked, promptly', { timeout: 600000 }, async (t) => {
  for (const [label, script, code, limit, expected] of cases) {
    const r = await runChild(script, 120);
    t.diagnostic(`${label}: exit ${r.signal ?? r.code} ${r.seconds.toFixed(2)} s after it was busy`);
    assert.equal(r.signal, null, `${label}: killed by ${r.signal}\n${r.stderr}`);
    assert.equal(r.code, code, `${label}: exit code ${r.code}\n${r.stderr}`);
    assert.ok(r.busy, `${label}: never got busy\n${r.stdout}\n${r.stderr}`);
    assert.ok(r.seconds < limit, `${label}: ${r.seconds.toFixed(2)} s after it was busy, allowed ${limit} s`);
    if (expected) assert.ok(r.stdout.includes(expected), `${label}: no "${expected}" in ${r.stdout}`);
    assert.ok(!r.stdout.includes('settled'), `${label}: the work finished before the exit`);
  }
});
