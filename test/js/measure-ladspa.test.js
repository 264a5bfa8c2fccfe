'use strict';
// measure() against filters nobody here wrote: a swh-plugins LADSPA plugin
// runs inside the rig's PulseAudio (module-ladspa-sink) between the player
// and the null sink, and sox renders the same plugin offline as the truth.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRig } = require('../../lib/rig');
const { insertPlugin, offlineImpulseResponse, offlineHarmonics, magnitudeDb } = require('./fixtures/ladspa');
const { addCaptureNoise } = require('./fixtures/noise');
const qp = require('../..');

const T = { timeout: 120000 };
let rig;
let device;

function worstError(freqs, measured, truth, lo, hi) {
  let worst = 0;
  freqs.forEach((f, i) => {
    if (f >= lo && f <= hi) worst = Math.max(worst, Math.abs(measured[i] - truth[i]));
  });
  return worst;
}

async function measureThrough(plugin, options) {
  const restore = insertPlugin(rig, plugin);
  try {
    return await qp.measure({ output: device, input: device, durationSec: 3, ...options });
  } finally {
    restore();
  }
}

describe('measure() with third-party plugins in the loop', () => {
  before(async () => {
    rig = await startRig();
    device = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
  });
  after(() => rig && rig.stop());

  // Linear filters: +6 dB at 1 kHz over an octave; a resonant low-pass at 6 kHz.
  const linear = [
    { file: 'single_para_1203', label: 'singlePara', controls: [6, 1000, 1] },
    { file: 'butterworth_1902', label: 'buttlow_iir', controls: [6000, 0.755] },
  ];
  for (const plugin of linear) {
    it(`${plugin.label} ${plugin.controls.join(',')}: the response matches sox's rendering to 0.01 dB (50 Hz-16 kHz) and 0.02 dB (20 Hz-20 kHz)`, T, async () => {
      const m = await measureThrough(plugin, { level: -12 });
      assert.ok(m.passes.some((p) => p.accepted), JSON.stringify(m.passes));
      const truth = magnitudeDb(offlineImpulseResponse(plugin, 48000), m.response.freqs);
      const inner = worstError(m.response.freqs, m.response.magnitudeDb, truth, 50, 16000);
      const outer = worstError(m.response.freqs, m.response.magnitudeDb, truth, 20, 20000);
      assert.ok(inner <= 0.01, `${inner} dB`);
      assert.ok(outer <= 0.02, `${outer} dB`);
      assert.equal(m.clipped, false);
    });
  }

  it('harmonicGen: H2 and H3 at 1 kHz match a steady sine at the same peak level within 0.5 dB', T, async () => {
    const plugin = { file: 'harmonic_gen_1220', label: 'harmonicGen', controls: [1, 0.1, 0.05, 0, 0, 0, 0, 0, 0, 0] };
    const level = -6;
    const m = await measureThrough(plugin, { level });
    const truth = offlineHarmonics(plugin, 1000, 10 ** (level / 20));
    const i = m.distortion.freqs.reduce((best, f, j) => (Math.abs(f - 1000) < Math.abs(m.distortion.freqs[best] - 1000) ? j : best), 0);
    for (const k of [2, 3]) {
      const measured = m.distortion.harmonicsDb[k - 2][i];
      assert.ok(Math.abs(measured - truth[k - 2]) <= 0.5, `H${k}: ${measured} dB, sine ${truth[k - 2]} dB`);
    }
    const thd = (100 * Math.hypot(...truth.map((db) => 10 ** (db / 20))));
    assert.ok(Math.abs(m.distortion.thdPercent[i] - thd) <= 0.06 * thd, `THD ${m.distortion.thdPercent[i]} %, sine ${thd} %`);
  });

  it('sc4, a compressor of 10:1 above -20 dB, at -6 dBFS: flagged as not linear, with its THD and frequency', T, async () => {
    const sc4 = {
      file: 'sc4_1882',
      label: 'sc4',
      controls: [1, 1.5, 20, -20, 10, 1, 0],
      sinkArgs: ['channels=2', "input_ladspaport_map='Left input,Right input'", "output_ladspaport_map='Left output,Right output'"],
    };
    const m = await measureThrough(sc4, { level: -6 });
    const w = m.warnings.find((x) => /^THD reaches/.test(x));
    const found = /^THD reaches ([\d.]+) % at (\d+) Hz: the system is not linear at this level/.exec(w || '');
    assert.ok(found, m.warnings.join('\n'));
    assert.ok(Number(found[1]) > 1 && Number(found[2]) >= 100 && Number(found[2]) <= 5000, w);
  });

  it("the automatic tail says why it ends where it does, warns where the noise hides the decay, and its progress moves on while it waits", T, async (t) => {
    const gverb = {
      file: 'gverb_1216',
      label: 'gverb',
      controls: [20, 1.5, 0.5, 0.75, 0, -10, -10],
      sinkArgs: ['channels=2', 'input_ladspaport_map=Input', "output_ladspaport_map='Left output,Right output'"],
    };
    const valve = { file: 'valve_1209', label: 'valve', controls: [0.9, 0.5] };
    // [what is in the loop, level, capture noise (dBFS), the reason, the tail's bounds (s), a warning]
    // Before, the memoryless valve (not linear: its distortion spreads a floor
    // through the response) recorded the longest tail, 10 s; the noise gave
    // the shortest with no word; the progress stood at 100 % through the tail.
    const cases = [
      [gverb, -12, null, /^the decay (fell 60 dB from its start|reached the noise floor \(\d+ dB below the peak\)) [\d.]+ s after the direct sound/, [1.5, 5], null],
      [valve, -12, null, /^the decay levelled off \d+ dB below the peak, \d+ dB above the noise before the sweep/, [0.25, 3], null],
      [null, -12, -20, /^no decay stands 20 dB above the noise at the microphone \(\d+ dB below the peak\): the shortest tail \(0.25 s\)$/, [0.25, 0.25], /^the noise at the microphone, \d+ dB below the peak, hides any decay of the room/],
    ];
    for (const [plugin, level, noise, reason, [shortest, longest], warning] of cases) {
      const restore = plugin ? insertPlugin(rig, plugin) : () => {};
      const quiet = noise !== null ? await addCaptureNoise(rig, noise) : () => {};
      const progress = [];
      let m;
      try {
        m = await qp.measure({ output: device, input: device, durationSec: 3, level, onProgress: (p) => progress.push(p) });
      } finally {
        quiet();
        restore();
      }
      const name = plugin ? plugin.label : `noise at ${noise} dBFS`;
      t.diagnostic(`${name}: tail ${m.tailSec.toFixed(2)} s, ${m.tailReason}`);
      assert.match(m.tailReason, reason, name);
      assert.ok(m.tailSec >= shortest && m.tailSec <= longest, `${name}: tail ${m.tailSec} s`);
      if (warning) assert.ok(m.warnings.some((w) => warning.test(w)), `${name}: ${m.warnings.join('; ')}`);
      // Within each pass (a replaced one starts again at 0).
      assert.ok(progress.every((p, i) => i === 0 || p.pass + p.fraction >= progress[i - 1].pass + progress[i - 1].fraction), `${name}: the progress went back`);
      // A second of tail and more: the share shown keeps moving in the first pass's.
      const late = progress.filter((p) => p.pass === 0 && p.fraction > 0.9).map((p) => p.fraction);
      if (m.tailSec > 1) assert.ok(new Set(late).size >= 5, `${name}: ${late.join(' ')}`);
    }
  });

  it('hardLimiter at -12 dB: the flattened peaks are reported as clipping', T, async () => {
    const m = await measureThrough({ file: 'hard_limiter_1413', label: 'hardLimiter', controls: [-12, 1, 0] }, { durationSec: 1, tailSec: 0.2 });
    assert.ok(m.peakInputDbFS < -11, `${m.peakInputDbFS} dBFS`);
    assert.equal(m.clipped, true);
    assert.ok(m.warnings.some((w) => /clipped.*lower the level/.test(w)), m.warnings.join('\n'));
  });
});
