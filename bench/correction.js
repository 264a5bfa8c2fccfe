'use strict';
// designCorrection() (minimum phase, 32768 taps) against the same design
// written with numpy (bench/correction_numpy.py), both in this run on one
// core; then the linear and mixed designs and a 10-filter parametric fit.
// Prints the times, the ratio to the anchor and how far the two predicted
// responses agree.
//
//   node bench/correction.js [runs]
//
// The anchor needs a Python with numpy: $PYTHON, else /usr/bin/python3.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PYTHON = process.env.PYTHON || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
const runs = Number(process.argv[2] || 10);
const TAPS = 32768;

if (process.argv[3] !== 'child') {
  let cmd = process.execPath;
  let args = [__filename, String(runs), 'child'];
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
    [cmd, args] = ['taskset', ['-c', '0', cmd, ...args]];
  } catch {}
  process.exit(spawnSync(cmd, args, { stdio: 'inherit', timeout: 600000 }).status ?? 1);
}

const qp = require('..');

// A room: a narrow peak at 50 Hz, a dip at 400 Hz, a rise at 2.5 kHz, a treble roll-off.
const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
const bump = (f, f0, db, width) => db / (1 + ((f - f0) / width) ** 2);
const magnitudeDb = freqs.map((f) => bump(f, 50, 10, 4) + bump(f, 400, -8, 150) + bump(f, 2500, 6, 1500) - 4 / (1 + (10000 / f) ** 2));

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
async function time(fn) {
  await fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const s = process.hrtime.bigint();
    await fn();
    t.push(Number(process.hrtime.bigint() - s) / 1e6);
  }
  return median(t);
}

(async () => {

const ours = {};
let minimum;
ours.minimum = await time(async () => (minimum = await qp.designCorrection({ freqs, magnitudeDb, taps: TAPS })));
ours.linear = await time(() => qp.designCorrection({ freqs, magnitudeDb, taps: TAPS, phase: 'linear' }));
ours.mixed = await time(() => qp.designCorrection({ freqs, magnitudeDb, phaseDeg: new Float64Array(481), taps: TAPS, phase: 'mixed' }));
ours.peq = await time(() => qp.fitParametricEq({ freqs, magnitudeDb }));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-bench-'));
let anchor;
try {
  const file = path.join(dir, 'curve.f64');
  const both = new Float64Array(962);
  both.set(freqs);
  both.set(magnitudeDb, 481);
  fs.writeFileSync(file, Buffer.from(both.buffer));
  anchor = JSON.parse(execFileSync(PYTHON, [path.join(__dirname, 'correction_numpy.py'), file, String(TAPS), String(runs)], { encoding: 'utf8' }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
let worst = 0;
freqs.forEach((f, i) => {
  if (f >= 20 && f <= 20000) worst = Math.max(worst, Math.abs(minimum.predicted.magnitudeDb[i] - anchor.predicted[i]));
});

console.log(`designCorrection, ${TAPS} taps, median of ${runs}, one core:`);
console.log(`  minimum phase   ${ours.minimum.toFixed(1)} ms   numpy anchor ${anchor.ms.toFixed(1)} ms   ratio ${(ours.minimum / anchor.ms).toFixed(2)}`);
console.log(`  linear phase    ${ours.linear.toFixed(1)} ms`);
console.log(`  mixed phase     ${ours.mixed.toFixed(1)} ms`);
console.log(`fitParametricEq, 10 filters: ${ours.peq.toFixed(1)} ms`);
console.log(`predicted responses agree within ${worst.toFixed(4)} dB (20 Hz-20 kHz)`);
})();
