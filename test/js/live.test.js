'use strict';
// live() on the rig: the level of a pink stimulus as set, its octave bands
// alike, a loopback's transfer function 0 dB with full coherence behind a
// delay found by itself; a third-party equaliser in the loop read as sox
// renders it; a tone played by another program weighted as IEC 61672-1's
// table has it; program material as the reference; the options refused;
// stop, abort and the device's turn; the audio service killed and frozen
// under a running analysis.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { useRig } = require('./fixtures/audio');
const { killRigServer, freezeRigServer, thawRigServer, restartRig } = require('../../lib/rig');
const { insertPlugin, offlineImpulseResponse, magnitudeDb } = require('./fixtures/ladspa');
const { addCaptureNoise } = require('./fixtures/noise');
const qp = require('../..');

const T = { timeout: 60000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const audio = useRig({ warmUp: false });

// The frames of a live analysis from `skip` seconds on, `count` of them.
async function frames(options, skip, count) {
  const out = [];
  const stream = qp.live(options);
  for await (const f of stream) {
    if (f.time >= skip) out.push(f);
    if (out.length >= count) break;
  }
  return out;
}

// Samples (float32, 48 kHz, `channels` interleaved, the same in each, the
// first channel `lead` samples later than the others) played into the
// rig's sink by another program; returns the function that stops it.
function play(samples, channels = 1, lead = 0) {
  const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', '--rate=48000', `--channels=${channels}`, '--device=quorvex_rig', '--latency-msec=20'], {
    env: { ...process.env, ...audio.rig.env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  player.stdin.on('error', () => {});
  const b = Buffer.alloc(samples.length * channels * 4);
  for (let i = 0; i < samples.length; i++) {
    for (let c = 0; c < channels; c++) b.writeFloatLE(c === 0 ? (i >= lead ? samples[i - lead] : 0) : samples[i], (i * channels + c) * 4);
  }
  player.stdin.end(b);
  return () => player.kill('SIGKILL');
}

describe('live() on the loopback rig', () => {
  const stops = [];
  after(() => stops.forEach((s) => s()));

  it('a pink stimulus reads at its level, its octave bands alike; the loopback 0 dB, coherent, behind a delay it found', T, async (t) => {
    const d = audio.refresh();
    const got = await frames({ input: d, output: d, outputChannels: [1], level: -20, bands: 1, averaging: 4 }, 5, 10);
    const last = got[got.length - 1];
    t.diagnostic(`leq ${last.rta.leq.toFixed(2)} ${last.rta.unit}, fast ${last.rta.level.toFixed(2)}; delay ${last.delaySamples.toFixed(1)} samples over ${last.transfer.averaged} blocks`);
    assert.equal(last.rta.unit, 'dBFS');
    assert.equal(last.rta.weighting, 'Z');
    assert.ok(Math.abs(last.rta.leq + 20) < 0.3, `Leq ${last.rta.leq}`);
    assert.ok(Math.abs(last.input.rmsDbFS + 20) < 1 && !last.input.clipped, JSON.stringify(last.input));
    const octaves = Array.from(last.rta.centersHz).map((f, i) => [f, last.rta.levelsDb[i]]).filter(([f]) => f >= 60 && f <= 8500);
    const levels = octaves.map(([, l]) => l);
    assert.ok(Math.max(...levels) - Math.min(...levels) < 3, `pink's octaves: ${levels.map((l) => l.toFixed(1))}`);
    const tf = last.transfer;
    assert.equal(tf.averaged, 4);
    tf.freqs.forEach((f, i) => {
      if (f < 30 || f > 18000) return;
      assert.ok(Math.abs(tf.magnitudeDb[i]) < 0.05, `${f.toFixed(0)} Hz: ${tf.magnitudeDb[i]} dB`);
      assert.ok(tf.coherence[i] > 0.99, `${f.toFixed(0)} Hz: coherence ${tf.coherence[i]}`);
      assert.ok(Math.abs(tf.phaseDeg[i]) < 5, `${f.toFixed(0)} Hz: ${tf.phaseDeg[i]} degrees`);
    });
    assert.ok(last.delaySamples > 0 && got.every((f) => Math.abs(f.delaySamples - last.delaySamples) < 1), got.map((f) => f.delaySamples).join(' '));
  });

  it('periodic pink, which holds its whole spectrum in every block, reads flat across third-octave bands within 0.5 dB', T, async (t) => {
    const d = audio.refresh();
    const got = await frames({ input: d, output: d, outputChannels: [1], stimulus: 'periodic-pink', level: -20, bands: 3, timeWeighting: 'slow' }, 4, 20);
    const centres = got[0].rta.centersHz;
    const mean = Array.from(centres, (_, b) => 10 * Math.log10(got.reduce((a, f) => a + 10 ** (f.rta.levelsDb[b] / 10), 0) / got.length));
    const shown = mean.filter((_, b) => centres[b] >= 25 && centres[b] <= 16000);
    const spread = Math.max(...shown) - Math.min(...shown);
    t.diagnostic(`25 Hz-16 kHz: ${shown.length} bands within ${spread.toFixed(3)} dB`);
    assert.ok(spread < 0.5, `${spread} dB: ${shown.map((l) => l.toFixed(2))}`);
    // The bands hold the stimulus's power between their outer edges: one
    // period of pink is lines k * 48000 / 65536 Hz of power 1 / k.
    const total = 10 * Math.log10(mean.reduce((a, l) => a + 10 ** (l / 10), 0));
    const edges = [centres[0] * 2 ** (-1 / 6), centres[centres.length - 1] * 2 ** (1 / 6)];
    let inside = 0;
    let all = 0;
    for (let k = 1; k <= 32768; k++) {
      all += 1 / k;
      const hz = (k * 48000) / 65536;
      if (hz >= edges[0] && hz < edges[1]) inside += 1 / k;
    }
    const share = 10 * Math.log10(inside / all);
    // The level over the same frames (the Leq counts the silence before the stimulus arrived).
    const level = 10 * Math.log10(got.reduce((a, f) => a + 10 ** (f.rta.level / 10), 0) / got.length);
    t.diagnostic(`the bands hold ${(total - level).toFixed(3)} dB of the level, pink's share ${share.toFixed(3)} dB`);
    assert.ok(Math.abs(total - level - share) < 0.15, `bands ${total}, level ${level}, share ${share}`);
  });

  it("a third party's equaliser in the loop reads as sox renders it, with either stimulus", T, async (t) => {
    // +6 dB at 1 kHz over an octave and -4 dB at 100 Hz, from swh-plugins.
    const plugin = { file: 'single_para_1203', label: 'singlePara', controls: [6, 1000, 1] };
    const restore = insertPlugin(audio.rig, plugin);
    try {
      const d = audio.refresh();
      const truth = offlineImpulseResponse(plugin, 48000);
      for (const stimulus of ['pink', 'periodic-pink']) {
        const [f] = (await frames({ input: d, output: d, outputChannels: [1], stimulus, level: -20, averaging: 16 }, 5, 1));
        const tf = f.transfer;
        const picked = Array.from(tf.freqs).map((hz, i) => [hz, i]).filter(([hz]) => hz >= 50 && hz <= 15000);
        const want = magnitudeDb(truth, picked.map(([hz]) => hz));
        let worst = 0;
        picked.forEach(([hz, i], k) => (worst = Math.max(worst, Math.abs(tf.magnitudeDb[i] - want[k]))));
        t.diagnostic(`${stimulus}: largest difference from sox's render 50 Hz-15 kHz ${worst.toFixed(3)} dB`);
        assert.ok(worst < 0.1, `${stimulus}: ${worst} dB`);
      }
    } finally {
      restore();
      audio.refresh();
    }
  });

  it("a tone from another program reads A- and C-weighted as IEC 61672-1's table, in dB SPL with a sensitivity", T, async () => {
    const d = audio.refresh();
    const tone = (hz) => Float64Array.from({ length: 48000 * 8 }, (_, i) => 0.1 * Math.SQRT2 * Math.sin((2 * Math.PI * hz * i) / 48000));
    // [Hz, A, C] from the standard's table (dB)
    for (const [hz, a, c] of [[100, -19.1, -0.3], [1000, 0, 0], [4000, 1.0, -0.8]]) {
      const stop = play(tone(hz));
      stops.push(stop);
      try {
        for (const [weighting, expected] of [['A', a], ['C', c], ['Z', 0]]) {
          const [f] = await frames({ input: d, weighting, calibration: { sensitivityDbFS: -26 } }, 1.5, 1);
          // -20 dBFS rms at a sensitivity of -26 dBFS for 94 dB SPL: 100 dB SPL before weighting.
          assert.equal(f.rta.unit, 'dB SPL');
          // Class 1 allows more; at 1 kHz, where every weighting is 0 dB, the level itself within 0.1 dB.
          const tolerance = hz === 1000 ? 0.1 : 0.3;
          assert.ok(Math.abs(f.rta.level - (100 + expected)) < tolerance, `${hz} Hz ${weighting}: ${f.rta.level.toFixed(2)} dB SPL, IEC ${100 + expected}`);
        }
      } finally {
        stop();
      }
    }
  });

  it('fast and slow fall at 4.34 dB over their time constants (125 ms, 1 s) once a tone stops', T, async (t) => {
    const d = audio.refresh();
    const tone = Float64Array.from({ length: 48000 * 2 }, (_, i) => 0.1 * Math.SQRT2 * Math.sin((2 * Math.PI * 1000 * i) / 48000));
    for (const [timeWeighting, tau] of [['fast', 0.125], ['slow', 1]]) {
      const stream = qp.live({ input: d, timeWeighting, framesPerSecond: 50 });
      const stop = play(tone);
      stops.push(stop);
      const seen = [];
      try {
        for await (const f of stream) {
          seen.push([f.time, f.rta.level]);
          // From the tone's steady level, the frames of its fall: 3 to 20 dB (8 dB slow) down.
          const steady = Math.max(...seen.map(([, l]) => l));
          const falling = seen.filter(([, l], i) => i > 0 && l < steady - 3 && l > steady - (tau < 1 ? 20 : 12) && seen[i - 1][1] > l);
          if (falling.length >= 5 && seen[seen.length - 1][1] < steady - (tau < 1 ? 20 : 12)) {
            const rate = (falling[0][1] - falling[falling.length - 1][1]) / (falling[falling.length - 1][0] - falling[0][0]);
            t.diagnostic(`${timeWeighting}: ${rate.toFixed(2)} dB/s, IEC ${(10 * Math.log10(Math.E) / tau).toFixed(2)}`);
            assert.ok(Math.abs(rate / ((10 * Math.log10(Math.E)) / tau) - 1) < 0.05, `${timeWeighting}: ${rate} dB/s`);
            break;
          }
          assert.ok(f.time < 12, `${timeWeighting}: no fall seen: ${JSON.stringify(seen.filter((_, i) => i % 10 === 0))}`);
        }
      } finally {
        stop();
        await stream.stop();
      }
    }
  });

  it('coherence against theory: pink noise at the microphone, γ² = SNR / (1 + SNR) in each third of an octave within 0.08, within 0.03 on average', { timeout: 120000 }, async (t) => {
    const remove = await addCaptureNoise(audio.rig, -12);
    try {
      const d = audio.refresh();
      // Each band's power over 3 s of slow frames, the coherence of the last.
      const bands = async (options, from) => {
        const got = await frames({ input: d, bands: 3, timeWeighting: 'slow', ...options }, from, 30);
        const power = Array.from(got[0].rta.levelsDb, (_, b) => got.reduce((a, f) => a + 10 ** (f.rta.levelsDb[b] / 10), 0) / got.length);
        return { ...got[got.length - 1], power };
      };
      // 64 blocks: the estimate's own spread is about 0.02 at a coherence of 0.8.
      const noisy = await bands({ output: d, outputChannels: [1], level: -20, averaging: 64 }, 12);
      const noise = await bands({}, 4);
      const tf = noisy.transfer;
      const rows = [];
      const errors = [];
      Array.from(noisy.rta.centersHz).forEach((fc, b) => {
        if (fc < 300 || fc > 8000) return;
        const both = noisy.power[b];
        const n = noise.power[b];
        const snr = Math.max(both - n, 0) / n;
        const inBand = Array.from(tf.freqs).map((f, i) => [f, tf.coherence[i]]).filter(([f]) => f >= fc * 2 ** (-1 / 6) && f < fc * 2 ** (1 / 6));
        const measured = inBand.reduce((a, [, c]) => a + c, 0) / inBand.length;
        const theory = snr / (1 + snr);
        rows.push(`${fc.toFixed(0)} Hz ${(10 * Math.log10(snr)).toFixed(1)} dB: ${measured.toFixed(3)} against ${theory.toFixed(3)}`);
        errors.push(measured - theory);
        // Each band's estimate spreads by about 0.02 (and its SNR, read from
        // other frames, by its own): over 14 bands one in 2.5 sigma is likely.
        assert.ok(Math.abs(measured - theory) < 0.08, rows[rows.length - 1]);
      });
      t.diagnostic(rows.join('; '));
      assert.ok(rows.length >= 14);
      // A bias shows in the mean over the bands, where the spread averages out.
      const mean = errors.reduce((a, e) => a + Math.abs(e), 0) / errors.length;
      assert.ok(mean < 0.03, `mean |error| ${mean.toFixed(3)}: ${rows.join('; ')}`);
    } finally {
      remove();
      audio.refresh();
    }
  });

  it('with program material on a reference channel, no stimulus: its transfer function, coherence and a delay of known length to a sample', T, async (t) => {
    const d = audio.refresh();
    // Music-like: chords of decaying tones on a beat, a kick, and gaps of silence.
    let seed = 5;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    const music = new Float64Array(48000 * 12);
    for (let beat = 0; beat < 48; beat++) {
      const at = beat * 12000;
      if (beat % 8 === 7) continue; // a gap
      const root = 110 * 2 ** (Math.floor(random() * 12) / 12);
      for (let i = 0; i < 11000 && at + i < music.length; i++) {
        const env = Math.exp(-i / 6000);
        let v = 0;
        for (const r of [1, 1.26, 1.5, 2, 3.01, 4.02, 6.3]) v += Math.sin((2 * Math.PI * root * r * i) / 48000) / r;
        v += (random() - 0.5) * 0.6 * Math.exp(-i / 800); // the hit's noise
        v += Math.sin((2 * Math.PI * 55 * i) / 48000) * Math.exp(-i / 2500) * (beat % 2 === 0 ? 1 : 0); // a kick
        music[at + i] = 0.12 * env * v;
      }
    }
    const lead = 123;
    const stop = play(music, 2, lead);
    stops.push(stop);
    try {
      const got = await frames({ input: d, inputChannel: 1, referenceChannel: 2, averaging: 32 }, 6, 1);
      const [f] = got;
      const tf = f.transfer;
      let checked = 0;
      let worst = 0;
      tf.freqs.forEach((hz, i) => {
        if (hz < 50 || hz > 15000 || tf.coherence[i] < 0.99) return;
        checked++;
        worst = Math.max(worst, Math.abs(tf.magnitudeDb[i]), Math.abs(tf.phaseDeg[i]) / 10);
        assert.ok(Math.abs(tf.magnitudeDb[i]) < 0.1, `${hz.toFixed(0)} Hz: ${tf.magnitudeDb[i]} dB`);
        assert.ok(Math.abs(tf.phaseDeg[i]) < 1, `${hz.toFixed(0)} Hz: ${tf.phaseDeg[i]} degrees`);
      });
      t.diagnostic(`music as the reference: ${checked} of ${tf.freqs.length} points coherent above 0.99; delay ${f.delaySamples.toFixed(2)} samples (${lead} played)`);
      assert.ok(checked > 100, `${checked} coherent points`);
      assert.ok(Math.abs(f.delaySamples - lead) < 1, `delay ${f.delaySamples} samples, ${lead} played`);
    } finally {
      stop();
    }
    // The other way round: the microphone ahead of its reference.
    const ahead = play(music, 2, lead);
    stops.push(ahead);
    try {
      const [f] = await frames({ input: d, inputChannel: 2, referenceChannel: 1, averaging: 32 }, 6, 1);
      assert.ok(f.transfer && Math.abs(f.delaySamples + lead) < 1, `delay ${f.delaySamples}, -${lead} played`);
      const at1k = Array.from(f.transfer.freqs).findIndex((hz) => hz > 1000);
      assert.ok(Math.abs(f.transfer.magnitudeDb[at1k]) < 0.1, `${f.transfer.magnitudeDb[at1k]} dB`);
    } finally {
      ahead();
    }
  });

  it('quorvex-profiler live: one frame a line with --json, a display redrawn in place on a terminal', T, () => {
    const CLI = path.join(__dirname, '..', '..', 'bin', 'quorvex-profiler.js');
    const r = spawnSync(process.execPath, [CLI, 'live', '--json', '--seconds', '3', '--bands', '1'], { encoding: 'utf8', env: process.env, timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    const frames = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.ok(frames.length >= 25, `${frames.length} frames`);
    const last = frames[frames.length - 1];
    assert.ok(Math.abs(last.rta.leq + 20) < 0.5, `${last.rta.leq}`);
    assert.ok(Array.isArray(last.rta.levelsDb) && Array.isArray(last.transfer.coherence));
    const shown = spawnSync(process.execPath, [CLI, 'live', '--seconds', '3', '--weighting', 'A'], { encoding: 'utf8', env: process.env, timeout: 30000 });
    assert.equal(shown.status, 0, shown.stderr);
    assert.match(shown.stdout, /^ +\d+\.\d s {2}AF -\d+\.\d dBFS {2}Leq -\d+\.\d {2}peak -\d+\.\d dBFS {2}drops 0/m);
    assert.match(shown.stdout, /transfer, dB \(coherence\): 63 [-+]\d+\.\d \(\d\.\d\d\)/);
    const bad = spawnSync(process.execPath, [CLI, 'live', '--bands', '5'], { encoding: 'utf8', timeout: 30000 });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /--bands 5: not a valid value \(see live --help\)/);
  });

  it('stop() twice, abort, a broken loop, and the device handed on to a measurement that waited for it', T, async () => {
    const d = audio.refresh();
    const stream = qp.live({ input: d, output: d });
    await stream.next();
    const waiting = qp.measure({ output: d, input: d, durationSec: 0.5, tailSec: 0.1 });
    let measured = false;
    waiting.then(() => (measured = true));
    await sleep(500);
    assert.equal(measured, false, 'a measurement on the device waits for the analysis');
    await Promise.all([stream.stop(), stream.stop()]);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.ok((await waiting).passes[0].accepted);

    const ac = new AbortController();
    const aborted = qp.live({ input: d, output: d, signal: ac.signal });
    await aborted.next();
    const pending = aborted.next();
    ac.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    await assert.rejects(aborted.next(), { name: 'AbortError' });
    assert.throws(() => qp.live({ input: d, signal: ac.signal }), { name: 'AbortError' });

    let taken = 0;
    for await (const _ of qp.live({ input: d, output: d })) if (++taken === 3) break;
    // the loop's break stopped it: the device is free at once
    assert.ok((await qp.measure({ output: d, input: d, durationSec: 0.5, tailSec: 0.1 })).passes[0].accepted);
  });

  it('a stream or a measurement stopped before its thread began gives its place on the device up at once, not when its handle is collected', T, async () => {
    const d = audio.refresh();
    const quick = [
      ['monitorLevels', () => qp.monitorLevels({ input: d }).stop()],
      ['live', () => qp.live({ input: d, output: d }).stop()],
      ['measure', () => {
        const ac = new AbortController();
        const m = qp.measure({ output: d, input: d, durationSec: 0.5, signal: ac.signal });
        ac.abort();
        return m.catch(() => {});
      }],
    ];
    for (const [what, stopped] of quick) {
      await stopped();
      const ac = new AbortController();
      const timer = setTimeout(() => ac.abort(), 20000);
      try {
        const m = await qp.measure({ output: d, input: d, durationSec: 0.5, tailSec: 0.1, signal: ac.signal });
        assert.ok(m.passes[0].accepted, what);
      } catch (e) {
        assert.fail(`after ${what} stopped at once, the next measurement waited for the device: ${e.message}`);
      } finally {
        clearTimeout(timer);
      }
    }
  });

  it('ends with an error when the audio service is killed or freezes under it, and runs again once it is back', { timeout: 120000 }, async (t) => {
    const cases = [
      ['killed', () => killRigServer(audio.rig), /^live: the audio stream failed/, 3],
      ['frozen', () => freezeRigServer(audio.rig), /^live: the audio stream stood still for 5 s/, 8],
    ];
    for (const [what, fault, message, limitSec] of cases) {
      const d = audio.refresh();
      const stream = qp.live({ input: d, output: d });
      await stream.next();
      await fault();
      const at = Date.now();
      const error = await (async () => {
        try {
          for await (const _ of stream);
        } catch (e) {
          return e;
        }
        return null;
      })();
      const seconds = (Date.now() - at) / 1000;
      t.diagnostic(`${what}: ${error && error.message} after ${seconds.toFixed(2)} s`);
      assert.match(String(error && error.message), message, what);
      assert.ok(seconds < limitSec, `${what}: ${seconds} s`);
      thawRigServer(audio.rig);
      await restartRig(audio.rig);
      const e = audio.refresh();
      const again = await frames({ input: e, output: e }, 0.5, 2);
      assert.equal(again.length, 2, `${what}: frames again once the service is back`);
    }
  });

  it('refuses what it cannot run, naming it, and stops', T, async () => {
    const d = audio.refresh();
    for (const [options, message] of [
      [{}, /^input must be a device ID/],
      [{ input: d, bands: 5 }, /^bands must be 1, 3, 6, 12 or 24/],
      [{ input: d, weighting: 'B' }, /^weighting must be 'A', 'C' or 'Z'/],
      [{ input: d, timeWeighting: 'impulse' }, /^timeWeighting must be 'fast' or 'slow'/],
      [{ input: d, output: d, stimulus: 'white' }, /^stimulus must be 'pink', 'periodic-pink' or 'none'/],
      [{ input: d, output: d, stimulus: 'none' }, /^stimulus 'none' plays nothing/],
      [{ input: d, stimulus: 'pink' }, /^stimulus and outputChannels go with output/],
      [{ input: d, referenceChannel: 1 }, /^referenceChannel must be another channel than inputChannel/],
      [{ input: d, averaging: 0 }, /^averaging must be a count of blocks from 1 to 256, or 'exponential'/],
      [{ input: d, calibration: { sensitivityDbFS: 3 } }, /^calibration.sensitivityDbFS must be the level in dBFS that 94 dB SPL reads/],
      [{ input: d, level: -20 }, null],
      [{ input: d, speed: 2 }, /^speed is not an option of live\(\)/],
    ]) {
      if (message === null) continue;
      assert.throws(() => qp.live(options), { message });
    }
    const stream = qp.live({ input: d, output: d, outputChannels: [1], averaging: 'exponential', averagingSec: 1 });
    const first = await stream.next();
    assert.equal(first.done, false);
    await stream.stop();
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
  });
});
