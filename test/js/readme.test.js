'use strict';
// The JavaScript of the README and of docs/, run as a newcomer would paste
// it, on the rig: every block is one of the examples run here.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { useRig } = require('./fixtures/audio');

const ROOT = path.resolve(__dirname, '..', '..');
useRig({ warmUp: false });

// The JavaScript blocks of the README and of docs/, in that order.
const DOCS = ['README.md', ...fs.readdirSync(path.join(ROOT, 'docs')).filter((f) => f.endsWith('.md')).sort().map((f) => path.join('docs', f))];
function examples() {
  return DOCS.flatMap((file) => {
    const text = fs.readFileSync(path.join(ROOT, file), 'utf8');
    return [...text.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  });
}
// What picks out each example run below.
const RUN = ['qp.computeWavelet(', 'roomAcoustics(', 'signal: ac.signal', 'qp.designCorrection('];

// Runs a block as a newcomer pastes it, the package name resolving to this checkout; its output.
function runExample(example, timeout) {
  assert.match(example, /require\('quorvex-profiler'\)/);
  const script = example.replace("require('quorvex-profiler')", `require(${JSON.stringify(ROOT)})`);
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { timeout, cwd: ROOT }, (err, out, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(out)));
  });
}

const exampleWith = (text) => {
  const found = examples().find((b) => b.includes(text));
  assert.ok(found, `no example with ${text}`);
  return found;
};

test('every JavaScript block of the README and docs/ is an example run here', { timeout: 5000 }, () => {
  const blocks = examples();
  for (const block of blocks) assert.equal(RUN.filter((text) => block.includes(text)).length, 1, block);
  assert.equal(blocks.length, RUN.length);
});

test("the API reference's example of the four functions runs as written", { timeout: 120000 }, async () => {
  const stdout = await runExample(exampleWith('qp.computeWavelet('), 90000);
  assert.match(stdout, /^\d+ devices, \d+ instants, 4097 taps$/m);
});

test("the roomAcoustics() example runs as written", { timeout: 60000 }, async () => {
  const stdout = await runExample(exampleWith('roomAcoustics('), 50000);
  assert.match(stdout, /^1000 0\.\d\d -?\d+\.\d true$/m);
  const t30 = Number(/^broadband T30 (\d\.\d\d) s$/m.exec(stdout)[1]);
  assert.ok(Math.abs(t30 - 0.8) <= 0.03, stdout);
});

test("the README's prerequisite line installs what CI installs", { timeout: 5000 }, () => {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const line = /^sudo apt-get install -y ([a-z0-9 .+-]+)$/m.exec(readme)[1].split(' ');
  const listed = fs.readFileSync(path.join(ROOT, 'scripts', 'debian-packages.txt'), 'utf8').split(/\s+/).filter(Boolean);
  assert.deepEqual(line, listed);
});

test("the README's measure() example runs as written", { timeout: 120000 }, async () => {
  const stdout = await runExample(exampleWith('signal: ac.signal'), 100000);
  assert.match(stdout, /^1 \/ 3 0$/m);
  assert.match(stdout, /^3 passes, latency \d+\.\d samples$/m);
});

test('ES modules import the names', { timeout: 30000 }, () => {
  const { spawnSync } = require('node:child_process');
  const code = `import { getAudioDevices, startSweep, computeWavelet, generateFirLite, measure, smooth, roomAcoustics } from ${JSON.stringify(path.join(ROOT, 'index.js'))};
    console.log([getAudioDevices, startSweep, computeWavelet, generateFirLite, measure, smooth, roomAcoustics].map((f) => typeof f).join(' '));`;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', code], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), Array(7).fill('function').join(' '));
});

test("the room-correction example runs as written, and meets the target in the loop", { timeout: 120000 }, async () => {
  const stdout = await runExample(exampleWith('qp.designCorrection('), 100000);
  const m = /^preamp (-?\d+(?:\.\d)?) dB, (\d+) PEQ filters, verified (\d+\.\d\d) dB rms from the target \(predicted \d+\.\d\d\)$/m.exec(stdout);
  assert.ok(m, stdout);
  assert.ok(Number(m[1]) <= 0 && Number(m[3]) <= 0.5, stdout);
});
