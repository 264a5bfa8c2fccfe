'use strict';
// A worker thread that goes away while one of its calls is still running:
// the call completes during the worker's teardown, when its promise can no
// longer be settled. That must leave the rest of the process running.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { useRig } = require('./fixtures/audio');
const m = require('../..');

const audio = useRig({ warmUp: false });

const WORKER = `
  const { parentPort, workerData: w } = require('node:worker_threads');
  const m = require(w.root);
  const calls = {
    // about half a second of work on all cores: still running when the worker ends
    wavelet: () => m.computeWavelet(new Float64Array(48000 * 60).fill(0.25), 48000),
    // the null sink alone takes about 2 s to start a pass
    sweep: () => m.startSweep(w.device, w.device, 1, 0, 1, false),
  };
  calls[w.call]().then(() => parentPort.postMessage('settled'), () => parentPort.postMessage('settled'));
  if (w.end === 'process.exit') process.exit(0);
  parentPort.postMessage('queued');
`;

test('a worker ended with a call in flight leaves the process running', async (t) => {
  const cases = [
    // [call, how the worker ends]
    ['wavelet', 'terminate'],
    ['wavelet', 'process.exit'],
    ['sweep', 'terminate'],
    ['sweep', 'process.exit'],
  ];
  const root = path.resolve(__dirname, '..', '..');
  for (const [call, end] of cases) {
    const w = new Worker(WORKER, { eval: true, workerData: { root, device: audio.device, call, end } });
    const messages = [];
    w.on('message', (msg) => {
      messages.push(msg);
      if (msg === 'queued') w.terminate();
    });
    const code = await new Promise((resolve, reject) => {
      w.once('exit', resolve);
      w.once('error', reject);
    });
    t.diagnostic(`${call} / ${end}: worker exit code ${code}, messages ${messages.join(',') || 'none'}`);
    assert.ok(!messages.includes('settled'), `${call} / ${end}: the call finished before the worker ended`);
  }
  // the module still works here, and the device is free again
  assert.equal(m.generateFirLite(new Float64Array(0), new Float64Array(0), 48000, 101, 'hann').numTaps, 101);
  const r = await m.startSweep(audio.device, audio.device, 0.2, 2, 1, false);
  assert.equal(r.mic.length, 9600);
});
