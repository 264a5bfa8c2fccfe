'use strict';
// The demo command end to end on the private loopback rig: what it prints
// and the files it writes, read back with the same libraries a user would.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { WaveFile } = require('wavefile');
const { startRig, noServerEnv, isAlive } = require('../../lib/rig');
const { peakIndex } = require('./fixtures/signals');
const { generateFirLite } = require('../..');

const BIN = path.resolve(__dirname, '..', '..', 'bin', 'quorvex-profiler.js');

// Runs the demo in a child with this process's (rig) environment.
function runDemo(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [BIN, ...args], { env: process.env, timeout: 120000, maxBuffer: 1 << 24 }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

function readWav(file) {
  const wav = new WaveFile(fs.readFileSync(file));
  return { fmt: wav.fmt, samples: wav.getSamples(false, Float64Array) };
}

function distinctColours(png) {
  const seen = new Set();
  for (let i = 0; i < png.data.length; i += 4) seen.add(png.data.readUInt32BE(i));
  return seen.size;
}

describe('demo with the rig as the machine audio', () => {
  let rig;
  let dir;
  let run;

  before(async () => {
    rig = await startRig();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-'));
    run = await runDemo(['--duration', '2', '--dir', dir]);
  });
  after(async () => {
    if (rig) await rig.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('lists the devices, measures on the defaults and prints a summary', () => {
    assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^Audio devices:\n {3}ID {2}out {3}in {2}default {3}name\n/m);
    assert.match(run.stdout, /Sweep of 2 s, 1 pass: output \d+ -> input \d+/);
    assert.match(run.stdout, /measuring: done after/);
    assert.match(run.stdout, /^levels {4}100 Hz [-+]\d+\.\d dB, 1 kHz [-+]\d+\.\d dB, 10 kHz [-+]\d+\.\d dB$/m);
    assert.ok(run.stdout.includes(`Files in ${dir}:`), run.stdout);
    // Devices were there: the demo must not have started a rig of its own.
    assert.doesNotMatch(run.stdout, /starting the private loopback rig/);
  });

  it('writes the impulse response as 32-bit float WAV at 48000 Hz, its peak at the printed latency', () => {
    const latency = Number(/^latency +(\d+) samples \((\d+\.\d+) ms\)$/m.exec(run.stdout)[1]);
    const ms = Number(/^latency +\d+ samples \((\d+\.\d+) ms\)$/m.exec(run.stdout)[1]);
    assert.ok(Math.abs(ms - (latency / 48000) * 1000) < 0.01, `${latency} samples vs ${ms} ms`);

    const { fmt, samples } = readWav(path.join(dir, 'impulse-response.wav'));
    assert.equal(fmt.audioFormat, 3); // IEEE float
    assert.equal(fmt.bitsPerSample, 32);
    assert.equal(fmt.sampleRate, 48000);
    assert.equal(fmt.numChannels, 1);
    assert.equal(samples.length, 262144); // nextPowerOf2(2 * 96000), as startSweep gives it
    const at = peakIndex(samples);
    assert.ok(at > 0 && at < 10000, `peak at ${at}`);
    assert.ok(Math.abs(at - latency) <= 1, `peak at ${at}, printed latency ${latency}`);
    assert.ok(Math.abs(samples[at]) > 0.3, `peak ${samples[at]}`);
    const printedPeak = Number(/^peak +(-?\d+\.\d+) /m.exec(run.stdout)[1]);
    assert.ok(Math.abs(printedPeak - samples[at]) < 1e-4, `${printedPeak} vs ${samples[at]}`);
  });

  it('writes the correction FIR as WAV and JSON that agree', () => {
    const json = JSON.parse(fs.readFileSync(path.join(dir, 'correction-fir.json'), 'utf8'));
    const { fmt, samples } = readWav(path.join(dir, 'correction-fir.wav'));
    assert.equal(fmt.sampleRate, 48000);
    assert.equal(fmt.audioFormat, 3);
    assert.equal(json.sampleRate, 48000);
    assert.equal(json.numTaps, 4097);
    assert.equal(json.delaySamples, 2048);
    assert.equal(json.fir.length, json.numTaps);
    assert.equal(samples.length, json.numTaps);
    assert.ok(json.fir.every((v, i) => Math.abs(v - samples[i]) <= 1e-6 * Math.max(1, Math.abs(v))));
    assert.equal(json.designedFrom.freqs.length, json.designedFrom.levelsDb.length);
    assert.ok(json.designedFrom.freqs[0] >= 20 && json.designedFrom.freqs.at(-1) <= 20000);
    assert.equal(json.iirBass.length, json.hybridMode ? 10 : 0);
    // the taps are the module's design from the recorded input, unchanged
    const again = generateFirLite(Float64Array.from(json.designedFrom.freqs), Float64Array.from(json.designedFrom.levelsDb), 48000, 4096, json.window);
    assert.deepEqual(json.fir, Array.from(again.fir));
    assert.deepEqual(json.iirBass, Array.from(again.iirBass));
  });

  it('draws the magnitude response and the level map as non-blank PNGs', () => {
    for (const name of ['magnitude-response.png', 'wavelet.png']) {
      const png = PNG.sync.read(fs.readFileSync(path.join(dir, name)));
      assert.equal(png.width, 1000, name);
      assert.equal(png.height, 600, name);
      const colours = distinctColours(png);
      assert.ok(colours >= 16, `${name}: ${colours} colours`);
    }
  });
});

describe('demo on a machine without audio devices', () => {
  let env;
  let hasDevices;

  before(() => {
    env = noServerEnv();
    // Real sound cards would still be listed here; the demo must not play on them.
    const probe = spawnSync(process.execPath, ['-e', `process.stdout.write(String(require(${JSON.stringify(path.resolve(__dirname, '..', '..'))}).getAudioDevices().length))`], {
      env: process.env,
      encoding: 'utf8',
    });
    assert.equal(probe.status, 0, probe.stderr);
    hasDevices = probe.stdout !== '0';
  });

  it('starts the private rig by itself, measures on it and stops it at the end', async (t) => {
    if (hasDevices) return t.skip('this machine has audio devices of its own');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-norig-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const run = await runDemo(['--duration', '1', '--dir', dir]);
    assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^No usable audio device here: starting the private loopback rig/m);
    assert.match(run.stdout, /Sweep of 1 s, 1 pass: output \d+ -> input \d+/);
    const pid = Number(/Loopback rig running \(PulseAudio pid (\d+)\)/.exec(run.stdout)[1]);
    assert.equal(isAlive(pid), false, `rig server ${pid} still running`);
    const { samples } = readWav(path.join(dir, 'impulse-response.wav'));
    assert.equal(samples.length, 131072);
    assert.ok(Math.abs(samples[peakIndex(samples)]) > 0.3);
    assert.equal(process.env.QUORVEX_RIG_DIR, env.QUORVEX_RIG_DIR, 'the test process kept its no-server setup');
  });

  it('refuses bad options with status 2 and explains --help', async () => {
    for (const [option, value] of [['--duration', '0'], ['--duration', 'x'], ['--averages', '1.5'], ['--out', '-3']]) {
      const bad = await runDemo([`${option}=${value}`]);
      assert.equal(bad.code, 2, option);
      assert.ok(bad.stderr.includes(`${option} ${value}: not a valid value (see --help)`), bad.stderr);
    }
    const unknown = await runDemo(['--speed', '3']);
    assert.equal(unknown.code, 2);
    assert.match(unknown.stderr, /Unknown option '--speed'/);
    const help = await runDemo(['--help']);
    assert.equal(help.code, 0);
    assert.match(help.stdout, /--out ID[\s\S]*--in ID[\s\S]*--duration SEC[\s\S]*--averages N[\s\S]*--dir PATH/);
  });
});
