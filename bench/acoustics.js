'use strict';
// roomAcoustics() against the same analysis written with numpy and scipy
// (bench/acoustics_numpy.py), both in this run on one core: a 3 s impulse
// response at 48 kHz in third-octave bands. Prints the times, their ratio
// and how far the two agree on T30 and C80.
//
//   node bench/acoustics.js [runs]
//
// The anchor needs a Python with numpy and scipy: $PYTHON, else Debian's
// /usr/bin/python3 (python3-numpy, python3-scipy).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const FS = 48000;
const PYTHON = process.env.PYTHON || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
const runs = Number(process.argv[2] || 20);

// One core for both, where taskset exists; the anchor is timed in its own process.
function onOneCore(command, args) {
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
    return ['taskset', ['-c', '0', command, ...args]];
  } catch {
    return [command, args];
  }
}

if (process.argv[3] !== 'child') {
  const [cmd, args] = onOneCore(process.execPath, [__filename, String(runs), 'child']);
  const r = require('node:child_process').spawnSync(cmd, args, { stdio: 'inherit', timeout: 600000 });
  process.exit(r.status ?? 1);
}

// Decaying Gaussian noise, T = 1.5 s at low frequencies to 0.6 s at high ones
// through a gentle tilt, over a floor 80 dB down.
let seed = 12345;
const uniform = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
const gauss = () => Math.sqrt(-2 * Math.log(uniform() + 1e-300)) * Math.cos(2 * Math.PI * uniform());
const ir = new Float64Array(3 * FS);
let low = 0;
for (let i = 0; i < ir.length; i++) {
  const t = i / FS;
  const n = gauss();
  low += 0.05 * (n - low);
  ir[i] = (n * Math.exp((-6.9078 * t) / 0.6) + 4 * low * Math.exp((-6.9078 * t) / 1.5)) + 1e-4 * gauss();
}

const { roomAcoustics } = require('..');
(async () => {
const times = [];
let result;
for (let r = 0; r < runs; r++) {
  const t0 = process.hrtime.bigint();
  result = await roomAcoustics(ir, FS, { bands: 'third' });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
const ours = times[Math.floor(times.length / 2)];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-bench-'));
let anchor;
try {
  const file = path.join(dir, 'ir.f64');
  fs.writeFileSync(file, Buffer.from(ir.buffer));
  anchor = JSON.parse(execFileSync(PYTHON, [path.join(__dirname, 'acoustics_numpy.py'), file, String(FS), String(Math.max(3, Math.round(runs / 4)))], { encoding: 'utf8', timeout: 600000 }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

let t30 = 0;
let c80 = 0;
result.bands.forEach((b, i) => {
  if (b.t30 !== null && anchor.t30[i] !== null) t30 = Math.max(t30, Math.abs(b.t30 / anchor.t30[i] - 1));
  if (b.c80 !== null && anchor.c80[i] !== null) c80 = Math.max(c80, Math.abs(b.c80 - anchor.c80[i]));
});
console.log('3 s impulse response at 48 kHz, 24 third-octave bands, one core');
console.log(`  roomAcoustics()       ${ours.toFixed(1).padStart(7)} ms (median of ${runs})`);
console.log(`  numpy + scipy         ${anchor.ms.toFixed(1).padStart(7)} ms`);
console.log(`  ratio                 ${(ours / anchor.ms).toFixed(2).padStart(7)}`);
console.log(`  largest difference    T30 ${(100 * t30).toFixed(3)} %, C80 ${c80.toFixed(3)} dB`);
})();
