#!/usr/bin/env node
'use strict';
// The accuracy figures of measure() and of the command line tool on the
// private loopback rig, with swh-plugins LADSPA filters inside its
// PulseAudio and sox rendering the same plugins offline as the truth.
// Prints a markdown table; `node bench/measure-figures.js [repeats]`.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRig } = require('../lib/rig');
const { insertPlugin, offlineImpulseResponse, offlineHarmonics, magnitudeDb } = require('../test/js/fixtures/ladspa');
const { worstIn, earlyEnergyDb } = require('../test/js/fixtures/figures');

const repeats = Number(process.argv[2] || 3);
const EQ = { file: 'single_para_1203', label: 'singlePara', controls: [6, 1000, 1] };
const LOWPASS = { file: 'butterworth_1902', label: 'buttlow_iir', controls: [6000, 0.755] };
const HIGHPASS = { file: 'butterworth_1902', label: 'butthigh_iir', controls: [80, 0.755] };
const HARMONICS = { file: 'harmonic_gen_1220', label: 'harmonicGen', controls: [1, 0.1, 0.05, 0, 0, 0, 0, 0, 0, 0] };


const range = (values, digits) => {
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  return lo === hi || lo.toFixed(digits) === hi.toFixed(digits) ? hi.toFixed(digits) : `${lo.toFixed(digits)} to ${hi.toFixed(digits)}`;
};

(async () => {
  const rig = await startRig();
  const qp = require('..');
  const rows = [];
  try {
    const device = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
    const run = (options) => qp.measure({ output: device, input: device, durationSec: 3, ...options });
    const through = async (plugin, options) => {
      const restore = insertPlugin(rig, plugin);
      try {
        return await run(options);
      } finally {
        restore();
      }
    };

    // startSweep on the same filter, for comparison: its IR from the start up to a second past the peak.
    {
      const restore = insertPlugin(rig, EQ);
      const inner = [];
      const outer = [];
      try {
        for (let i = 0; i < repeats; i++) {
          const r = await qp.startSweep(device, device, 3, 0, 1, false);
          let at = 0;
          r.mic.forEach((v, k) => {
            if (Math.abs(v) > Math.abs(r.mic[at])) at = k;
          });
          const freqs = Float64Array.from({ length: 481 }, (_, k) => 20 * 2 ** (k / 48));
          const measured = magnitudeDb(r.mic.subarray(0, at + 48000), freqs);
          // startSweep plays at its own level: compare shapes, aligned at 1 kHz.
          const truth = magnitudeDb(offlineImpulseResponse(EQ, 96000), freqs);
          const offset = measured[271] - truth[271]; // 1001 Hz
          const error = measured.map((v, k) => v - offset - truth[k]);
          inner.push(worstIn(freqs, error, 50, 16000));
          outer.push(worstIn(freqs, error, 20, 20000));
        }
      } finally {
        restore();
      }
      rows.push([`startSweep for comparison: error against sox, ${EQ.label} ${EQ.controls.join(',')}, 3 s, one pass, 50 Hz-16 kHz / 20 Hz-20 kHz (level aligned at 1 kHz)`, `${range(inner, 2)} / ${range(outer, 1)} dB`]);
    }

    for (const plugin of [EQ, LOWPASS, HIGHPASS]) {
      const inner = [];
      const outer = [];
      for (let i = 0; i < repeats; i++) {
        const m = await through(plugin, { level: -12 });
        const truth = magnitudeDb(offlineImpulseResponse(plugin, 96000), m.response.freqs);
        const error = m.response.magnitudeDb.map((v, k) => v - truth[k]);
        inner.push(worstIn(m.response.freqs, error, 50, 16000));
        outer.push(worstIn(m.response.freqs, error, 20, 20000));
      }
      rows.push([`magnitude error against sox, ${plugin.label} ${plugin.controls.join(',')}, 3 s, one pass, 50 Hz-16 kHz / 20 Hz-20 kHz`, `${range(inner, 4)} / ${range(outer, 4)} dB`]);
    }

    const change = [];
    const early = [];
    const delays = [];
    for (let i = 0; i < repeats; i++) {
      const one = await run({});
      const three = await run({ passes: 3 });
      change.push(worstIn(one.response.freqs, three.response.magnitudeDb.map((v, k) => v - one.response.magnitudeDb[k]), 20, 19500));
      early.push(earlyEnergyDb(one), earlyEnergyDb(three));
      delays.push(...three.passes.map((p) => p.delay));
    }
    rows.push(['3 passes on the loopback: change against one pass, 20 Hz-19.5 kHz', `${range(change, 6)} dB (pass delays ${range(delays, 2)} samples)`]);
    rows.push(['energy more than 300 samples before the direct sound (loopback)', `${range(early, 1)} dB`]);

    const stallError = [];
    const stallEarly = [];
    const reasons = new Set();
    for (let i = 0; i < repeats; i++) {
      let stalled = false;
      const m = await run({
        onProgress: (p) => {
          if (stalled || p.pass !== 0 || p.fraction < 0.4) return;
          stalled = true;
          process.kill(rig.pid, 'SIGSTOP');
          setTimeout(() => process.kill(rig.pid, 'SIGCONT'), 150);
        },
      });
      m.passes.filter((p) => !p.accepted).forEach((p) => reasons.add(`${p.reason}, delay ${p.delay.toFixed(0)}`));
      if (m.passes[0].accepted) reasons.add('NOT REJECTED');
      stallError.push(worstIn(m.response.freqs, m.response.magnitudeDb, 20, 20000));
      stallEarly.push(earlyEnergyDb(m));
    }
    rows.push(['a pass with a 150 ms server stall (SIGSTOP/SIGCONT)', `rejected: ${[...reasons].join('; ')}; result flat to ${range(stallError, 6)} dB, early energy ${range(stallEarly, 1)} dB`]);

    const level = -6;
    const truth = offlineHarmonics(HARMONICS, 1000, 10 ** (level / 20));
    const h2 = [];
    const h3 = [];
    for (let i = 0; i < repeats; i++) {
      const m = await through(HARMONICS, { level });
      const k = m.distortion.freqs.reduce((b, f, j) => (Math.abs(f - 1000) < Math.abs(m.distortion.freqs[b] - 1000) ? j : b), 0);
      h2.push(m.distortion.harmonicsDb[0][k] - truth[0]);
      h3.push(m.distortion.harmonicsDb[1][k] - truth[1]);
    }
    rows.push([`H2, H3 of harmonicGen at 1 kHz against a steady sine (${truth[0].toFixed(2)}, ${truth[1].toFixed(2)} dB)`, `${range(h2, 3)} / ${range(h3, 3)} dB`]);

    const flat = [];
    for (let i = 0; i < repeats; i++) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-figures-'));
      try {
        execFileSync(process.execPath, [path.join(__dirname, '..', 'bin', 'quorvex-profiler.js'), '--dir', dir, '--fir'], { env: process.env, stdio: 'ignore' });
        const { fir } = JSON.parse(fs.readFileSync(path.join(dir, 'correction-fir.json'), 'utf8'));
        let w = 0;
        for (let f = 20; f <= 20000; f *= 2 ** (1 / 48)) w = Math.max(w, Math.abs(magnitudeDb(fir, [f])[0]));
        flat.push(w);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    }
    rows.push(["the tool's correction of the perfect loopback, 20 Hz-20 kHz (defaults)", `within ±${range(flat, 3)} dB`]);
  } finally {
    await rig.stop();
  }
  console.log(`| figure (${repeats} runs each) | measured |`);
  console.log('|---|---|');
  for (const [what, value] of rows) console.log(`| ${what} | ${value} |`);
})();
