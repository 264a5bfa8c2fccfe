'use strict';
// roomAcoustics(): its boundary (result shape, refusals), and a real
// reverberator (swh-plugins' gverb) through the rig against the same plugin
// rendered offline by the tests' own LADSPA host.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { useRig } = require('./fixtures/audio');
const { assertThrowsTable } = require('./fixtures/errors');
const { insertPlugin, hostImpulseResponse } = require('./fixtures/ladspa');
const qp = require('../..');

const T = { timeout: 120000 };
const FS = 48000;

// Uniform noise from a fixed seed, peak `amplitude`.
function noise(amplitude) {
  let seed = 1;
  return () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 30 - 1) * amplitude;
}

// A 1 s decay of a 1 kHz sine over a faint noise.
function decayingSine() {
  const ir = new Float64Array(FS * 2);
  const n = noise(1e-5);
  for (let i = 0; i < ir.length; i++) ir[i] = Math.exp((-6.9 * i) / FS) * Math.sin((2 * Math.PI * 1000 * i) / FS) + n();
  return ir;
}

describe('roomAcoustics() boundary', () => {
  it('gives octave bands (63 Hz-8 kHz) or third octaves (50 Hz-10 kHz), each with every figure, and a broadband entry', T, async () => {
    const ir = decayingSine();
    const octave = await qp.roomAcoustics(ir, FS);
    assert.deepEqual(
      octave.bands.map((b) => b.centerHz),
      [63, 125, 250, 500, 1000, 2000, 4000, 8000],
    );
    const keys = ['centerHz', 'edt', 'edtR', 't20', 't20R', 't30', 't30R', 'c50', 'c80', 'd50', 'ts', 'inrDb', 'truncationSec', 'valid', 'decay'];
    assert.deepEqual(Object.keys(octave.broadband), keys);
    assert.equal(octave.broadband.centerHz, null);
    const k = octave.bands[4];
    assert.deepEqual(Object.keys(k), keys);
    assert.deepEqual(k.valid, { edt: true, t20: true, t30: true });
    assert.ok(Math.abs(k.t30 - 1) < 0.02, `${k.t30}`);
    assert.ok(k.decay.times instanceof Float64Array && k.decay.levelsDb instanceof Float64Array);
    assert.equal(k.decay.times.length, k.decay.levelsDb.length);
    assert.equal(k.decay.levelsDb[0], 0);
    const third = await qp.roomAcoustics(Array.from(ir), FS, { bands: 'third', start: 0 });
    assert.equal(third.bands.length, 24);
    assert.equal(third.bands[0].centerHz, 50);
    assert.equal(third.bands[23].centerHz, 10000);
  });

  it('gives a band that does not decay null figures, flagged as not valid', T, async () => {
    // Steady noise has no decay in any band.
    const ir = Float64Array.from({ length: FS }, noise(0.1));
    for (const b of (await qp.roomAcoustics(ir, FS)).bands) {
      assert.equal(b.t30, null, `${b.centerHz} Hz`);
      assert.deepEqual(b.valid, { edt: false, t20: false, t30: false });
    }
  });

  it('a decay too short for its band\'s width (bandwidth x T below 16) is not valid: the band filter rings in it; the others read it', T, async (t) => {
    // One decaying sine a band, T60 0.3 s, no noise: the low third octaves
    // read their filters' ringing (T20 off by 9 to 19 %), the rest the decay.
    const T60 = 0.3;
    const centres = [50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000];
    const ir = new Float64Array(FS);
    for (const f of centres) {
      const fc = 1000 * 10 ** (Math.round(10 * Math.log10(f / 1000)) / 10);
      for (let i = 0; i < FS; i++) ir[i] += Math.exp((-6.9078 * i) / (T60 * FS)) * Math.sin((2 * Math.PI * fc * i) / FS);
    }
    const r = await qp.roomAcoustics(ir, FS, { bands: 'third' });
    const rows = [];
    for (const b of r.bands) {
      const width = b.centerHz * (10 ** 0.05 - 10 ** -0.05);
      const enough = width * T60 >= 16;
      rows.push(`${b.centerHz} Hz ${b.t20.toFixed(3)} s ${b.valid.t20 ? 'valid' : 'not valid'}`);
      // A margin of 10 % about the limit, where either reading is fair.
      if (width * T60 < 16 * 0.9) assert.equal(b.valid.t20 || b.valid.edt || b.valid.t30, false, `${b.centerHz} Hz: B x T ${(width * T60).toFixed(1)}`);
      if (enough && b.valid.t20) assert.ok(Math.abs(b.t20 / T60 - 1) < 0.05, `${b.centerHz} Hz: T20 ${b.t20} s`);
      if (width * T60 >= 16 * 1.1) assert.ok(b.valid.t20, `${b.centerHz} Hz: B x T ${(width * T60).toFixed(1)} is enough`);
    }
    t.diagnostic(rows.join('; '));
  });

  it('noisy rooms (a direct sound over a faint reverberation, noise 50-70 dB below it): no figure given is far from the clean response\'s, and figures go only where the decay is buried', { timeout: 300000 }, async (t) => {
    // The same room without its noise is the truth. Before, the truncation
    // point landed 0.02-0.14 s after the direct sound in such rooms: EDT
    // 0.02-0.35 s where the clean room gives 2-4 s, C80 up to 38 dB where it
    // gives 3-5 dB, all flagged valid.
    const tally = {};
    const off = [];
    for (const bands of ['octave', 'third']) {
      for (const T60 of [1.5, 2.5, 4]) {
        for (const reverb of [0.003, 0.01, 0.03]) {
          for (const floor of [3e-4, 1e-3, 3e-3]) {
            let seed = Math.round(T60 * 1000 + reverb * 1e5 + floor * 1e6);
            const uniform = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
            const gauss = () => Math.sqrt(-2 * Math.log(uniform() + 1e-300)) * Math.cos(2 * Math.PI * uniform());
            const n = Math.round((1.5 * T60 + 0.5) * FS);
            const clean = new Float64Array(n);
            const noisy = new Float64Array(n);
            for (let i = 0; i < n; i++) {
              const after = (i - 200) / FS;
              clean[i] = i === 200 ? 1 : i > 200 ? reverb * gauss() * Math.exp((-6.9078 * after) / T60) : 0;
              noisy[i] = clean[i] + floor * gauss();
            }
            const truth = await qp.roomAcoustics(clean, FS, { bands });
            const got = await qp.roomAcoustics(noisy, FS, { bands });
            const above = Math.round(20 * Math.log10(reverb / floor));
            const row = (tally[above] ||= { bands: 0, edt: 0, c80: 0 });
            got.bands.forEach((b, k) => {
              const want = truth.bands[k];
              const name = `${bands} ${b.centerHz} Hz, T ${T60} s, reverberation ${above} dB over the noise`;
              row.bands++;
              for (const key of ['edt', 't20', 't30']) {
                if (!b.valid[key]) continue;
                if (key === 'edt') row.edt++;
                // The noise of a narrow low band has few degrees of freedom; its
                // own swing moves an early decay curve (4 of 487 EDTs at 20-45 %).
                const most = key === 'edt' && b.centerHz <= 200 ? 0.5 : 0.2;
                if (Math.abs(b[key] / want[key] - 1) > 0.2) off.push(`${name}: ${key} ${b[key].toFixed(3)} s, clean ${want[key].toFixed(3)} s`);
                assert.ok(Math.abs(b[key] / want[key] - 1) <= most, `${name}: ${key} ${b[key]} s flagged valid, clean ${want[key]} s (truncated at ${b.truncationSec} s)`);
              }
              if (b.c80 !== null) {
                row.c80++;
                assert.ok(Math.abs(b.c80 - want.c80) <= 3, `${name}: C80 ${b.c80} dB, clean ${want.c80} dB (truncated at ${b.truncationSec} s)`);
              }
            });
          }
        }
      }
    }
    t.diagnostic(`bands with a valid EDT and with C80, by the reverberation's level over the noise: ${JSON.stringify(tally)}; EDTs off by over 20 %: ${off.join('; ') || 'none'}`);
    // Where the reverberation stands 30 dB and more over the noise, the figures are there.
    for (const above of [30, 40]) {
      assert.ok(tally[above].edt >= 0.95 * tally[above].bands, `${above} dB: ${JSON.stringify(tally[above])}`);
      assert.ok(tally[above].c80 >= 0.95 * tally[above].bands, `${above} dB: ${JSON.stringify(tally[above])}`);
    }
  });

  it('a response without a decay (a loopback, an electrical path) is reported as such, with no figure', T, async () => {
    // a loopback: the impulse at a latency, float32 rounding noise after it
    const loopback = new Float64Array(48000);
    loopback[2000] = 0.5;
    for (let i = 2001; i < loopback.length; i++) loopback[i] = Math.fround(1e-9 * Math.sin(i));
    for (const bands of ['octave', 'third']) {
      const r = await qp.roomAcoustics(loopback, FS, { bands });
      assert.equal(r.decays, false);
      for (const b of [...r.bands, r.broadband]) {
        for (const key of ['edt', 't20', 't30', 'c50', 'c80', 'd50', 'ts', 'inrDb', 'truncationSec']) assert.equal(b[key], null, `${b.centerHz} ${key}`);
        assert.deepEqual(b.valid, { edt: false, t20: false, t30: false });
      }
    }
    assert.equal((await qp.roomAcoustics(decayingSine(), FS)).decays, true);
  });

  it('refuses bad input, naming it', T, () => {
    const ok = decayingSine();
    const nan = Float64Array.from(ok);
    nan[3] = NaN;
    assertThrowsTable(qp.roomAcoustics, [
      [[new Float64Array(0), FS], Error, 'ir is empty: it must hold an impulse response'],
      [[nan, FS], Error, 'ir[3] is not a finite number'],
      [[new Float64Array(10), FS], Error, 'ir holds only zeros'],
      // Longer than any room's response: refused before its memory is taken.
      [[new Float64Array(2 ** 23 + 1), FS], Error, "ir's length must be a number of samples from 1 to 8388608, not 8388609"],
      [[ok, 0], Error, 'sampleRate must be a positive number of samples per second'],
      [[ok, 16000], Error, 'sampleRate 16000 puts the 8000 Hz band above Nyquist: its upper edge, 11220 Hz, needs a sample rate above 22440'],
      [[ok, 20000, { bands: 'third' }], Error, 'sampleRate 20000 puts the 10000 Hz band above Nyquist: its upper edge, 11220 Hz, needs a sample rate above 22440'],
      [[ok, FS, { start: ok.length }], Error, `start ${ok.length} is past the end of ir (${ok.length} samples)`],
      [['ir', FS], TypeError, 'ir must be a Float64Array or an array of numbers'],
      [[ok, '48000'], TypeError, 'sampleRate must be a number of samples per second'],
      [[ok, FS, { bands: 'sixth' }], TypeError, "bands must be 'octave' or 'third', not sixth"],
      [[ok, FS, { start: -1 }], TypeError, "start must be 'iso' or a sample index (an integer from 0), not -1"],
      [[ok, FS, { start: 1.5 }], TypeError, "start must be 'iso' or a sample index (an integer from 0), not 1.5"],
      [[ok, FS, { smoothing: 1 }], TypeError, 'smoothing is not an option of roomAcoustics()'],
      [[ok, FS, { signal: 'now' }], TypeError, 'signal must be an AbortSignal'],
    ]);
  });
});

describe('roomAcoustics() of a reverberator measured on the rig', () => {
  const audio = useRig({ warmUp: false });

  // Room size 20 m, reverb time 1.5 s, direct sound, early reflections and
  // tail: one input, left and right outputs; the rig records the left one.
  const gverb = {
    file: 'gverb_1216',
    label: 'gverb',
    controls: [20, 1.5, 0.5, 0.75, 0, -10, -10],
    sinkArgs: ['channels=2', 'input_ladspaport_map=Input', "output_ladspaport_map='Left output,Right output'"],
  };

  // A measurement at -12 dBFS with `plugin` in the loop.
  async function measureWith(plugin, options) {
    const restore = insertPlugin(audio.rig, plugin);
    try {
      return await qp.measure({ output: audio.device, input: audio.device, level: -12, ...options });
    } finally {
      restore();
    }
  }
  // Each octave band and the broadband figures beside the truth's, and their name.
  const pairs = (measured, truth) =>
    [...measured.bands, measured.broadband].map((band, i) => [band, i < measured.bands.length ? truth.bands[i] : truth.broadband, `${band.centerHz ?? 'broadband'}`]);

  it('gverb: T30 within 2 % and C80 within 0.2 dB of the figures of its offline impulse response, every octave', T, async () => {
    const m = await measureWith(gverb, { durationSec: 3, tailSec: 4 });
    const measured = await qp.roomAcoustics(m.ir, FS);
    const truth = await qp.roomAcoustics(hostImpulseResponse(gverb, m.ir.length - Math.round(m.latency)), FS);
    for (const [band, want, name] of pairs(measured, truth)) {
      assert.ok(band.valid.t30 && want.valid.t30, name);
      assert.ok(Math.abs(band.t30 / want.t30 - 1) <= 0.02, `${name}: T30 ${band.t30} s, truth ${want.t30} s`);
      assert.ok(Math.abs(band.c80 - want.c80) <= 0.2, `${name}: C80 ${band.c80} dB, truth ${want.c80} dB`);
      assert.ok(Math.abs(band.edt / want.edt - 1) <= 0.02, `${name}: EDT ${band.edt} s, truth ${want.edt} s`);
    }
    // A real decay, not the loopback's: the reverberator's time shows.
    assert.ok(measured.bands[3].t30 > 1.2 && measured.bands[3].t30 < 1.8, `${measured.bands[3].t30}`);
    assert.ok(!m.warnings.some((w) => /^the tail /.test(w)), m.warnings.join('; '));
  });

  it("the default measurement (tailSec 'auto') of a longer gverb: T30 within 2 % of its offline truth, every octave", T, async (t) => {
    // Reverberation of 2.2 s: the old default tail of 1 s read T30 13 % short.
    const long = { ...gverb, controls: [20, 2.2, 0.5, 0.75, 0, -10, -10] };
    const m = await measureWith(long, {});
    t.diagnostic(`tail chosen ${m.tailSec.toFixed(2)} s`);
    assert.ok(m.tailSec > 2 && m.tailSec < 5, `${m.tailSec}`);
    assert.ok(!m.warnings.some((w) => /^the tail /.test(w)), m.warnings.join('; '));
    const measured = await qp.roomAcoustics(m.ir, FS);
    const truth = await qp.roomAcoustics(hostImpulseResponse(long, 12 * FS), FS);
    for (const [band, want, name] of pairs(measured, truth)) {
      assert.ok(band.valid.t30 && want.valid.t30, name);
      assert.ok(Math.abs(band.t30 / want.t30 - 1) <= 0.02, `${name}: T30 ${band.t30} s, truth ${want.t30} s`);
    }
    assert.ok(measured.bands[2].t30 > 2, `${measured.bands[2].t30}`);
  });

  it('gverb with a tail that cuts its decay: a warning gives the tail that would reach the floor', T, async (t) => {
    const m = await measureWith(gverb, { durationSec: 3, tailSec: 0.5 });
    const w = m.warnings.find((x) => /^the tail /.test(x));
    t.diagnostic(String(w));
    const found = /^the tail \(tailSec 0\.5\) cuts the decay (\d+) dB short of its end \(60 dB below its start, or the noise floor\): a tail of about ([\d.]+) s would reach it$/.exec(w || '');
    assert.ok(found, m.warnings.join('; '));
    // 1.5 s of reverberation to fall 60 dB: about that long.
    assert.ok(Number(found[2]) >= 1.2 && Number(found[2]) <= 2.5, w);
  });
});
