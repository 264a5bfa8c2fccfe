'use strict';
// measure() with noise at the microphone (pink noise mixed in on the capture
// side of the rig), judged against the truth of the loopback.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { useRig } = require('./fixtures/audio');
const { addCaptureNoise, addClickSource, realPeakToNoiseDb } = require('./fixtures/noise');
const qp = require('../..');

const T = { timeout: 180000 };

describe('measure() with noise at the microphone', () => {
  const audio = useRig({ warmUp: false });

  for (const [dbfs, passes] of [
    [-40, 1],
    [-40, 3],
    [-20, 1],
    [-20, 3],
  ]) {
    it(`pink noise at ${dbfs} dBFS, ${passes} pass${passes > 1 ? 'es' : ''}: the noise floor is the IR's real one, passes that differ by their noise are averaged, no distortion is made up`, T, async (t) => {
      const stop = await addCaptureNoise(audio.rig, dbfs);
      let m;
      try {
        // A tail of 1 s whatever 'auto' would choose (with no decay to wait
        // for, its shortest): the real figure is read over the response's
        // length, which then holds a few cycles of the lowest noise left.
        m = await qp.measure({ output: audio.device, input: audio.device, durationSec: 3, passes, tailSec: 1 });
      } finally {
        stop();
      }
      const real = realPeakToNoiseDb(m);
      // The loopback's truth is flat: the average's error at 1/6 octave.
      const smoothed = qp.smooth(m.response.freqs, m.response.magnitudeDb, 1 / 6);
      const worst = Math.max(...[...smoothed].filter((_, i) => m.response.freqs[i] >= 20 && m.response.freqs[i] <= 20000).map(Math.abs));
      t.diagnostic(`peakToNoiseDb ${m.peakToNoiseDb.toFixed(1)} dB, real ${real.toFixed(1)} dB; error at 1/6 octave ${worst.toFixed(2)} dB; passes ${m.passes.map((p) => (p.accepted ? 'accepted' : p.reason)).join(', ')}`);
      // One pass is what it is (0.2-1.7 dB seen); three are averaged to within 1 dB.
      assert.ok(worst <= (passes >= 3 ? 1 : 3), `the average is ${worst} dB off at 1/6 octave`);
      assert.equal(m.noiseFloorDb, -m.peakToNoiseDb);
      assert.ok(Math.abs(m.peakToNoiseDb - real) <= 2, `peakToNoiseDb ${m.peakToNoiseDb} against a real ${real} dB`);
      assert.equal(m.passes.filter((p) => p.accepted).length, passes, JSON.stringify(m.passes));
      assert.ok(!m.passes.some((p) => /^departs/.test(p.reason || '')), JSON.stringify(m.passes));
      // The loopback is linear: a harmonic that shows is the noise passing the
      // visibility test, which it did at one point of the 1924 in one run of eight
      // (before the window's own response was counted), and in none of twelve since.
      const shown = m.distortion.harmonicsDb.reduce((n, h) => n + h.filter(Number.isFinite).length, 0);
      t.diagnostic(`${shown} harmonic levels shown`);
      assert.ok(shown <= 1, `${shown} harmonic levels shown`);
      assert.ok(!m.warnings.some((w) => /^THD reaches/.test(w)), m.warnings.join('; '));
    });
  }
  it('a click at the microphone during one pass: with two passes or more that pass is rejected and no distortion is made up; from one pass the THD warning says a click would read the same', T, async (t) => {
    // Before, the click's pass was averaged in: H2 -34 to -40 dB and "THD
    // reaches 2.6 %" on a linear loopback.
    // [passes, the pass the click falls in]
    for (const [passes, clickIn] of [
      [2, 0],
      [3, 1],
      [1, 0],
    ]) {
      const source = addClickSource(audio.rig);
      let m;
      try {
        let clicked = false;
        m = await qp.measure({
          output: audio.device,
          input: audio.device,
          durationSec: 3,
          passes,
          tailSec: 0.5,
          onProgress: (p) => {
            if (!clicked && p.pass === clickIn && p.fraction > 0.4) {
              clicked = true;
              source.click();
            }
          },
        });
      } finally {
        source.stop();
      }
      const name = `${passes} pass${passes > 1 ? 'es' : ''}, the click in pass ${clickIn + 1}`;
      t.diagnostic(`${name}: ${m.passes.map((p) => (p.accepted ? 'accepted' : p.reason)).join('; ')}`);
      const thd = m.warnings.find((w) => /^THD reaches/.test(w));
      if (passes === 1) {
        assert.match(thd || '', /\(from one pass, where a click or knock reads the same: passes 2 or more tell them apart\)$/, name);
        continue;
      }
      // The click's tail reaches the floor's gap, where the lead-in holds nothing of it.
      assert.match(m.passes[clickIn].reason || '', /^a click or knock during the pass: (where the harmonics are read it stands \d+ dB higher over its noise floor than the other passes|its noise floor rose \d+ dB more than the other passes' from before the sweep) \(-\d+ dB re its peak; theirs /, name);
      assert.equal(m.passes.filter((p) => p.accepted).length, passes, name);
      assert.equal(thd, undefined, name);
      assert.ok(m.distortion.harmonicsDb.every((h) => h.every((v) => Number.isNaN(v) || v < -90)), name);
    }
  });
});
