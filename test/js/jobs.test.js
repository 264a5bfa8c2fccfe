'use strict';
// The package's long entries are jobs on the module's own threads: each
// returns a promise at once, the JavaScript thread turns while it works, and
// an AbortSignal rejects it at once and stops its work.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { useRig } = require('./fixtures/audio');
const qp = require('../..');

const T = { timeout: 120000 };
useRig({ warmUp: false });

const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
const magnitudeDb = freqs.map((f) => 6 * Math.sin(f / 97) - 4 / (1 + (f / 60) ** 2));
const decay = Float64Array.from({ length: 48000 * 10 }, (_, i) => Math.exp(-i / 24000) * Math.sin(i * 0.37 + Math.sin(i * 0.011)));

// [name, start(signal)]: each job long enough to watch the event loop turn.
const jobs = [
  ['fitParametricEq, 30 filters', (signal) => qp.fitParametricEq({ freqs, magnitudeDb, maxFilters: 30, signal })],
  ['designCorrection, 262144 taps', (signal) => qp.designCorrection({ freqs, magnitudeDb, taps: 262144, signal })],
  ['roomAcoustics, 10 s in third octaves', (signal) => qp.roomAcoustics(decay, 48000, { bands: 'third', signal })],
  ['listAudioDevices', (signal) => qp.listAudioDevices({ signal })],
];

// Turns of the event loop while `promise` is pending.
async function turnsWhile(promise) {
  let turns = 0;
  let pending = true;
  const settled = promise.finally(() => (pending = false));
  while (pending) {
    await new Promise((r) => setImmediate(r));
    turns++;
  }
  await settled;
  return turns;
}

describe('long entries run as jobs', () => {
  for (const [name, start] of jobs) {
    it(`${name}: a promise; the JavaScript thread turns while it works`, T, async (t) => {
      const turns = await turnsWhile(start());
      t.diagnostic(`${turns} turns of the event loop`);
      assert.ok(turns >= 3, `${turns} turns`);
    });
  }

  it('an abort rejects at once with an AbortError, and the work stops', T, async () => {
    const ac = new AbortController();
    const fit = jobs[0][1](ac.signal);
    await new Promise((r) => setTimeout(r, 100));
    ac.abort();
    await assert.rejects(fit, { name: 'AbortError' });
    // The fit's thread looks at its token between iterations: within a few
    // milliseconds nothing of it runs any more.
    await new Promise((r) => setTimeout(r, 200));
    const before = process.cpuUsage();
    await new Promise((r) => setTimeout(r, 500));
    const used = process.cpuUsage(before);
    assert.ok(used.user + used.system < 200000, `${(used.user + used.system) / 1000} ms of CPU after the abort`);
    // an aborted signal starts nothing
    for (const [, run] of jobs) await assert.rejects(run(ac.signal), { name: 'AbortError' });
  });
});
