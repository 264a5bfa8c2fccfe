'use strict';
// measure() end to end on the private loopback rig: RtAudio plays into the
// null sink and records its monitor, so the truth is a pure delay. Faults
// are real: the rig's server is stopped and continued by its PID.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRig, addSilentPlayer } = require('../../lib/rig');
const { worstIn, earlyEnergyDb } = require('./fixtures/figures');
const qp = require('../..');

const T = { timeout: 120000 };
let rig;
let device;

describe('measure() refuses bad options at once', () => {
  const base = { output: 1, input: 1 };
  const cases = [
    [undefined, TypeError, /^options must be an object/],
    [{ input: 1 }, TypeError, /^output is required/],
    [{ output: 1 }, TypeError, /^input is required/],
    [{ ...base, output: -1 }, RangeError, /^output must be a device ID/],
    [{ ...base, input: '3' }, TypeError, /^input must be a device ID/],
    [{ ...base, durationSec: 0.1 }, RangeError, /^durationSec must be/],
    [{ ...base, durationSec: NaN }, RangeError, /^durationSec must be/],
    [{ ...base, passes: 1.5 }, RangeError, /^passes must be an integer/],
    [{ ...base, level: 3 }, RangeError, /^level must be a peak level in dBFS/],
    [{ ...base, tailSec: '1' }, TypeError, /^tailSec must be/],
    [{ ...base, retries: -1 }, RangeError, /^retries must be/],
    [{ ...base, inputChannel: 0 }, RangeError, /^inputChannel must be/],
    [{ ...base, onProgress: 1 }, TypeError, /^onProgress must be a function/],
    [{ ...base, signal: {} }, TypeError, /^signal must be an AbortSignal/],
    [{ ...base, duration: 3 }, TypeError, /^duration is not an option of measure\(\)/],
  ];
  for (const [options, Kind, message] of cases) {
    it(`${JSON.stringify(options)}`, { timeout: 5000 }, () => {
      assert.throws(() => qp.measure(options), (e) => e instanceof Kind && message.test(e.message));
    });
  }
});

describe('measure() settles as it says, whatever its signal and module file do', () => {
  it('a signal whose addEventListener throws: measure() throws, nothing plays, nothing keeps the process alive', { timeout: 30000 }, async () => {
    const { spawnSync } = require('node:child_process');
    const code = `
      const qp = require(${JSON.stringify(require('node:path').resolve(__dirname, '..', '..'))});
      const signal = { aborted: false, addEventListener() { throw new Error('no listeners here'); }, removeEventListener() {} };
      try { qp.measure({ output: 0, input: 0, durationSec: 30, signal, onProgress() {} }); console.log('returned'); }
      catch (e) { console.log('threw: ' + e.message); }`;
    const started = performance.now();
    const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'threw: no listeners here');
    assert.ok(performance.now() - started < 10000, 'the child lingered');
  });

  it('one signal shared by many calls gives no listener warning', { timeout: 30000 }, async () => {
    const warnings = [];
    const onWarning = (w) => warnings.push(w.name);
    process.on('warning', onWarning);
    try {
      const controller = new AbortController();
      const calls = Array.from({ length: 12 }, () => qp.measure({ output: 4e9, input: 4e9, durationSec: 1, signal: controller.signal }).catch((e) => e));
      controller.abort();
      for (const e of await Promise.all(calls)) assert.equal(e.name, 'AbortError');
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('warning', onWarning);
    }
    assert.deepEqual(warnings, []);
  });

  it('a missing QuorvexMeasure.node rejects, and does not throw', { timeout: 5000 }, async () => {
    const api = require('../../lib/measure')(() => {
      throw new Error('QuorvexMeasure.node is not built');
    });
    let p;
    assert.doesNotThrow(() => (p = api.measure({ output: 0, input: 0 })));
    await assert.rejects(p, { message: 'QuorvexMeasure.node is not built' });
  });
});

describe('measure() on the loopback rig', () => {
  let single;
  const progress = [];

  before(async () => {
    rig = await startRig();
    device = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
    single = await qp.measure({ output: device, input: device, durationSec: 3, onProgress: (p) => progress.push(p) });
  });
  after(() => rig && rig.stop());

  it('gives a flat response over 20 Hz-20 kHz, the direct sound at the latency and nothing before it', T, () => {
    const m = single;
    assert.deepEqual(Object.keys(m), ['sampleRate', 'ir', 'latency', 'tailSec', 'tailReason', 'passes', 'clipped', 'peakInputDbFS', 'peakToNoiseDb', 'noiseFloorDb', 'response', 'distortion', 'warnings']);
    assert.equal(m.sampleRate, 48000);
    assert.ok(m.ir instanceof Float64Array);
    assert.ok(m.latency > 100 && m.latency < 24000, `latency ${m.latency}`);
    // A loopback has no decay to wait for: the shortest automatic tail, all of it after the direct sound.
    assert.equal(m.tailSec, 0.25);
    assert.equal(m.tailReason, 'no decay after the direct sound (a loopback, an electrical path): the shortest tail (0.25 s)');
    assert.ok(m.ir.length >= m.latency + 0.25 * 48000, `${m.ir.length} samples`);
    let peak = 0;
    m.ir.forEach((v, i) => {
      if (Math.abs(v) > Math.abs(m.ir[peak])) peak = i;
    });
    assert.ok(Math.abs(peak - m.latency) < 0.5, `peak ${peak}, latency ${m.latency}`);
    assert.ok(earlyEnergyDb(m) <= -100, `${earlyEnergyDb(m)} dB`);
    assert.ok(m.response.freqs[0] <= 20 && m.response.freqs.at(-1) >= 20000);
    assert.ok(Math.log2(m.response.freqs[1] / m.response.freqs[0]) <= 1 / 48 + 1e-12);
    assert.ok(worstIn(m.response.freqs, m.response.magnitudeDb, 20, 20000) <= 0.01, 'magnitude');
    assert.ok(worstIn(m.response.freqs, m.response.phaseDeg, 20, 20000) <= 0.5, 'phase after the latency');
    // The rig underruns now and then; such a pass is replaced and listed with its reason.
    assert.deepEqual(m.passes.filter((p) => p.accepted), [{ accepted: true, reason: null, delay: 0 }]);
    assert.ok(m.passes.every((p) => p.accepted || typeof p.reason === 'string'));
    assert.equal(m.clipped, false);
    assert.ok(Math.abs(m.peakInputDbFS + 6) < 0.05, `${m.peakInputDbFS} dBFS`);
    assert.ok(m.peakToNoiseDb > 100);
    assert.equal(m.distortion.harmonicsDb.length, 4);
    assert.ok(m.distortion.harmonicsDb.every((h) => h.every((v) => Number.isNaN(v) || v < -100)));
    assert.ok(!m.warnings.some((w) => /clip|signal-to-noise/.test(w)), m.warnings.join('\n'));
  });

  it('reports progress from the start of the pass until it is played', T, () => {
    assert.deepEqual(progress[0], { pass: 0, passes: 1, fraction: 0, accepted: 0, lastRejection: null });
    assert.equal(progress.at(-1).accepted, 0, 'the pass is judged after it has played');
    assert.ok(progress.length >= 10, `${progress.length} reports`);
    const done = (p) => p.pass + p.fraction;
    assert.ok(progress.every((p, i) => i === 0 || done(p) >= done(progress[i - 1])));
    assert.ok(progress.at(-1).fraction > 0.9);
  });

  it('aligns passes whose latency differs before averaging them', T, async () => {
    const m = await qp.measure({ output: device, input: device, durationSec: 3, passes: 3 });
    const accepted = m.passes.filter((p) => p.accepted);
    assert.equal(accepted.length, 3, JSON.stringify(m.passes));
    assert.equal(accepted[0].delay, 0);
    // the rig's streams start a whole number of samples apart
    for (const p of accepted) assert.ok(Math.abs(p.delay - Math.round(p.delay)) < 0.05, `delay ${p.delay}`);
    const change = m.response.magnitudeDb.map((v, i) => v - single.response.magnitudeDb[i]);
    assert.ok(worstIn(m.response.freqs, change, 20, 19500) <= 0.02, 'change against one pass');
    assert.ok(earlyEnergyDb(m) <= -100);
  });

  it('measures while another program plays on the same sink at a 20 ms latency: its passes are accepted, the response as without it', T, async () => {
    const removePlayer = await addSilentPlayer(rig, 20);
    try {
      const m = await qp.measure({ output: device, input: device, durationSec: 3, passes: 2 });
      // Drained on every other buffer, every pass was rejected; a stream
      // start that underruns now and then may still cost one.
      assert.equal(m.passes.filter((p) => p.accepted).length, 2, JSON.stringify(m.passes));
      assert.ok(m.passes.length <= 3, JSON.stringify(m.passes));
      assert.ok(worstIn(m.response.freqs, m.response.magnitudeDb, 20, 20000) <= 0.01, 'magnitude');
      assert.ok(worstIn(m.response.freqs, m.response.phaseDeg, 20, 20000) <= 0.5, 'phase after the latency');
      assert.ok(earlyEnergyDb(m) <= -100);
    } finally {
      removePlayer();
    }
  });

  it('rejects a pass disturbed by a 150 ms server stall and replaces it', T, async () => {
    let stalled = false;
    const m = await qp.measure({
      output: device,
      input: device,
      durationSec: 3,
      onProgress: (p) => {
        if (stalled || p.pass !== 0 || p.fraction < 0.4) return;
        stalled = true;
        process.kill(rig.pid, 'SIGSTOP');
        setTimeout(() => process.kill(rig.pid, 'SIGCONT'), 150);
      },
    });
    assert.ok(stalled);
    assert.equal(m.passes[0].accepted, false, JSON.stringify(m.passes));
    assert.equal(typeof m.passes[0].reason, 'string');
    assert.deepEqual(m.passes.filter((p) => p.accepted), [{ accepted: true, reason: null, delay: 0 }]);
    assert.ok(m.warnings.some((w) => w.startsWith('pass 1 rejected')), m.warnings.join('\n'));
    assert.ok(worstIn(m.response.freqs, m.response.magnitudeDb, 20, 20000) <= 0.01);
    assert.ok(earlyEnergyDb(m) <= -100);
  });

  it('reports a recording at full scale as clipped and says to lower the level', T, async () => {
    const m = await qp.measure({ output: device, input: device, durationSec: 1, level: 0, tailSec: 0.2 });
    assert.equal(m.clipped, true);
    assert.ok(m.peakInputDbFS > -0.3);
    assert.ok(m.warnings.some((w) => /clipped.*lower the level/.test(w)), m.warnings.join('\n'));
  });

  it('stops within 100 ms of an abort and rejects with an AbortError; the device is free again', T, async () => {
    const controller = new AbortController();
    let abortedAt = 0;
    const running = qp.measure({
      output: device,
      input: device,
      durationSec: 5,
      signal: controller.signal,
      onProgress: (p) => {
        if (!abortedAt && p.fraction > 0.2) {
          abortedAt = performance.now();
          controller.abort();
        }
      },
    });
    await assert.rejects(running, (e) => e.name === 'AbortError');
    const took = performance.now() - abortedAt;
    assert.ok(took < 100, `settled ${took.toFixed(1)} ms after the abort`);
    await assert.rejects(qp.measure({ output: device, input: device, signal: AbortSignal.abort() }), (e) => e.name === 'AbortError');
    const next = await qp.measure({ output: device, input: device, durationSec: 1, tailSec: 0.2 });
    assert.ok(next.passes.some((p) => p.accepted));
  });

  it('an abort rejects within 100 ms at any point: in the lead-in, mid-pass, and once the pass has played', T, async () => {
    for (const [when, ready] of [
      ['in the lead-in', (p) => p.fraction > 0],
      ['mid-pass', (p) => p.fraction > 0.5],
      ['after the pass played', (p) => p.fraction >= 1],
    ]) {
      const controller = new AbortController();
      let abortedAt = 0;
      const running = qp.measure({
        output: device,
        input: device,
        durationSec: 8,
        tailSec: 0.2,
        signal: controller.signal,
        onProgress: (p) => {
          if (!abortedAt && ready(p)) {
            abortedAt = performance.now();
            controller.abort();
          }
        },
      });
      const outcome = await running.then(
        () => 'resolved',
        (e) => e.name,
      );
      const took = performance.now() - abortedAt;
      assert.ok(abortedAt > 0, `${when}: never aborted`);
      assert.equal(outcome, 'AbortError', when);
      assert.ok(took < 100, `${when}: settled ${took.toFixed(1)} ms after the abort`);
    }
  });

  it('reports each pass starting at fraction 0, and what stands accepted', T, async () => {
    const seen = [];
    const m = await qp.measure({ output: device, input: device, durationSec: 1, tailSec: 0.2, passes: 3, onProgress: (p) => seen.push(p) });
    for (let pass = 0; pass < m.passes.length; pass++) {
      const first = seen.find((p) => p.pass === pass);
      assert.equal(first.fraction, 0, `pass ${pass} first reported at ${first.fraction}`);
    }
    // The passes play back to back: a pass is judged while the next one
    // plays, and counts only once it has been.
    for (const p of seen) assert.ok(p.accepted <= p.pass + (p.fraction >= 1 ? 1 : 0), `${p.accepted} accepted in pass ${p.pass} at ${p.fraction}`);
    if (m.passes[0].accepted) assert.equal(seen.filter((p) => p.pass === 1).at(-1).accepted, 1);
  });

  it('inputChannel 2 of the stereo capture measures like channel 1; a channel that records nothing stops at once', T, async () => {
    // Each channel in a clean round of its own: the rig drops a buffer now and then.
    for (const inputChannel of [1, 2]) {
      const m = await qp.measure({ output: device, input: device, durationSec: 1, tailSec: 0.2, inputChannel, retries: 3 });
      assert.ok(m.passes[0].accepted, `channel ${inputChannel}: ${JSON.stringify(m.passes)}`);
      assert.ok(Math.abs(m.ir[Math.round(m.latency)] - 1) < 1e-6, `channel ${inputChannel}: peak ${m.ir[Math.round(m.latency)]}`);
    }
    const started = performance.now();
    await assert.rejects(
      qp.measure({ output: device, input: device, durationSec: 3, passes: 3, inputChannel: 3 }),
      { message: 'inputChannel 3 recorded only digital silence; channels 1 and 2 recorded a signal' },
    );
    assert.ok(performance.now() - started < 8000, `took ${performance.now() - started} ms: more than the first pass`);
  });

  it('an onProgress that throws stops the measurement, which rejects with its error', T, async () => {
    for (const when of ['at the start', 'while playing']) {
      const thrown = new Error(`progress failed ${when}`);
      const started = performance.now();
      const running = qp.measure({
        output: device,
        input: device,
        durationSec: 5,
        onProgress: (p) => {
          if (when === 'at the start' || p.fraction > 0.1) throw thrown;
        },
      });
      await assert.rejects(running, (e) => e === thrown);
      assert.ok(performance.now() - started < 5000, `${when}: played on after the error`);
    }
  });
});
