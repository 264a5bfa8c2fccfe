'use strict';
// The command line tool end to end on the private loopback rig: what it
// prints and the files it writes, read back with the same libraries a user
// would. On a perfect loopback the correction it designs must be flat.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { WaveFile } = require('wavefile');
const { startRig, noServerEnv, isAlive } = require('../../lib/rig');
const { peakIndex } = require('./fixtures/signals');
const { generateFirLite, smooth, roomAcoustics } = require('../..');

const BIN = path.resolve(__dirname, '..', '..', 'bin', 'quorvex-profiler.js');
const T = { timeout: 150000 };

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

function readCsv(file) {
  const [header, ...rows] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const names = header.split(',');
  const columns = Object.fromEntries(names.map((n) => [n, []]));
  for (const row of rows) row.split(',').forEach((v, i) => columns[names[i]].push(v === '' ? NaN : Number(v)));
  return { names, columns };
}

function distinctColours(png) {
  const seen = new Set();
  for (let i = 0; i < png.data.length; i += 4) seen.add(png.data.readUInt32BE(i));
  return seen.size;
}

// |sum h[n] e^(-i w n)| in dB, term by term.
function responseDb(h, f) {
  let re = 0;
  let im = 0;
  const w = (-2 * Math.PI * f) / 48000;
  for (let n = 0; n < h.length; n++) {
    re += h[n] * Math.cos(w * n);
    im += h[n] * Math.sin(w * n);
  }
  return 10 * Math.log10(re * re + im * im);
}

describe('the tool with the rig as the machine audio', () => {
  let rig;
  let dir;
  let run;

  before(async () => {
    rig = await startRig();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-'));
    run = await runDemo(['--duration', '2', '--passes', '2', '--fir', '--dir', dir]);
  });
  after(async () => {
    if (rig) await rig.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('lists the devices, measures on the defaults and prints a summary', T, () => {
    assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^Audio devices:\n {3}ID {2}out {3}in {2}default {3}name\n/m);
    assert.match(run.stdout, /Sweep of 2 s at -6 dBFS, 2 passes: output \d+ -> input \d+ \(channel 1\)/);
    // Progress goes to a terminal only: a pipe gets the summary alone.
    assert.doesNotMatch(run.stdout + run.stderr, /measuring/);
    assert.match(run.stdout, /^levels {4}100 Hz [-+]0\.0 dB, 1 kHz [-+]0\.0 dB, 10 kHz [-+]0\.0 dB$/m);
    assert.match(run.stdout, /^passes {4}2 accepted of \d+ made, in \d+\.\d s$/m);
    assert.ok(run.stdout.includes(`Files in ${dir}:`), run.stdout);
    // Devices were there: the demo must not have started a rig of its own.
    assert.doesNotMatch(run.stdout, /starting the private loopback rig/);
    // The audio library's notices are the measurement's warnings, not noise on the terminal.
    assert.doesNotMatch(run.stderr, /RtApi|RtAudio/);
  });

  it('writes the impulse response as 32-bit float WAV at 48000 Hz, its peak at the printed latency, the tail after it', T, () => {
    const [, samplesText, msText] = /^latency +(\d+\.\d+) samples \((\d+\.\d+) ms\)$/m.exec(run.stdout);
    const latency = Number(samplesText);
    assert.ok(Math.abs(Number(msText) - (latency / 48000) * 1000) < 0.01);
    const { fmt, samples } = readWav(path.join(dir, 'impulse-response.wav'));
    assert.equal(fmt.audioFormat, 3); // IEEE float
    assert.equal(fmt.bitsPerSample, 32);
    assert.equal(fmt.sampleRate, 48000);
    assert.equal(fmt.numChannels, 1);
    const at = peakIndex(samples);
    assert.ok(Math.abs(at - latency) < 0.5, `peak at ${at}, printed latency ${latency}`);
    // the shortest automatic tail, a loopback's, after the direct sound
    assert.ok(samples.length >= latency + 0.25 * 48000, `${samples.length} samples`);
    assert.ok(Math.abs(samples[at] - 1) < 1e-6, `peak ${samples[at]}`);
  });

  it('writes the response as CSV: flat raw, its 1/6-octave smoothing, phase and correction', T, () => {
    const { names, columns } = readCsv(path.join(dir, 'response.csv'));
    assert.deepEqual(names, ['frequency_hz', 'magnitude_db', 'smoothed_db', 'phase_deg', 'correction_db']);
    const f = columns.frequency_hz;
    assert.ok(f[0] <= 20 && f.at(-1) >= 20000 && f.length >= 480);
    assert.ok(columns.magnitude_db.every((v) => Math.abs(v) <= 0.01));
    const again = smooth(Float64Array.from(f), Float64Array.from(columns.magnitude_db), 1 / 6);
    assert.ok(columns.smoothed_db.every((v, i) => Math.abs(v - again[i]) < 1e-6));
    const { names: dNames, columns: d } = readCsv(path.join(dir, 'distortion.csv'));
    assert.deepEqual(dNames, ['frequency_hz', 'h2_db', 'h3_db', 'h4_db', 'h5_db', 'thd_percent']);
    assert.ok(d.h2_db.every((v) => Number.isNaN(v) || v < -100));
    assert.ok(d.thd_percent.every((v) => Number.isNaN(v) || v < 0.001));
    // No figure where no harmonic could be measured (past the top, or below the noise).
    const none = (i) => ['h2_db', 'h3_db', 'h4_db', 'h5_db'].every((h) => Number.isNaN(d[h][i]));
    assert.ok(d.thd_percent.every((v, i) => Number.isNaN(v) === none(i)));
    assert.ok(d.thd_percent.some(Number.isNaN));
  });

  it('designs a flat correction for the perfect loopback and writes it as WAV and JSON that agree', T, () => {
    const json = JSON.parse(fs.readFileSync(path.join(dir, 'correction-fir.json'), 'utf8'));
    const { fmt, samples } = readWav(path.join(dir, 'correction-fir.wav'));
    assert.equal(fmt.sampleRate, 48000);
    assert.equal(json.sampleRate, 48000);
    assert.equal(json.numTaps, 4097);
    assert.equal(json.delaySamples, 2048);
    assert.equal(samples.length, json.numTaps);
    assert.ok(json.fir.every((v, i) => Math.abs(v - samples[i]) <= 1e-6 * Math.max(1, Math.abs(v))));
    assert.equal(json.designedFrom.freqs.length, json.designedFrom.levelsDb.length);
    assert.ok(json.designedFrom.freqs[0] >= 20 && json.designedFrom.freqs.at(-1) <= 20000);
    assert.equal(json.iirBass.length, json.hybridMode ? 10 : 0);
    assert.equal(json.measurement.passes.filter((p) => p.accepted).length, 2);
    const again = generateFirLite(Float64Array.from(json.designedFrom.freqs), Float64Array.from(json.designedFrom.levelsDb), 48000, 4096, json.window);
    assert.deepEqual(json.fir, Array.from(again.fir));
    for (let f = 20; f <= 20000; f *= 2 ** (1 / 6)) {
      const level = responseDb(json.fir, f);
      assert.ok(Math.abs(level) <= 0.25, `correction ${level.toFixed(3)} dB at ${f.toFixed(0)} Hz`);
    }
  });

  it('prints the room-acoustics table and writes the same figures as acoustics.csv', T, async () => {
    assert.match(run.stdout, /Room acoustics \(ISO 3382, octave bands\):\n band +EDT s +T20 s +T30 s +C50 dB +C80 dB +D50 +Ts ms +INR dB\n/);
    const { names, columns } = readCsv(path.join(dir, 'acoustics.csv'));
    assert.equal(names[0], 'band_hz');
    assert.deepEqual(columns.band_hz.slice(0, 8), [63, 125, 250, 500, 1000, 2000, 4000, 8000]);
    assert.equal(columns.band_hz.length, 9); // and broadband
    // The file holds the response as 32-bit floats: the figures agree to that precision.
    const again = await roomAcoustics(readWav(path.join(dir, 'impulse-response.wav')).samples, 48000);
    again.bands.forEach((b, i) => {
      for (const [key, column] of [['t30', 't30_s'], ['c80', 'c80_db'], ['inrDb', 'inr_db']]) {
        const want = b[key] === null || !Number.isFinite(b[key]) ? NaN : b[key];
        assert.ok(Number.isNaN(want) ? Number.isNaN(columns[column][i]) : Math.abs(columns[column][i] - want) <= 1e-3 * Math.abs(want) + 1e-3, `${b.centerHz} ${key}: ${columns[column][i]} in the file, ${want} again`);
      }
    });
  });

  it('draws the response, the distortion, the level map and the decay curves as non-blank PNGs', T, () => {
    for (const name of ['magnitude-response.png', 'distortion.png', 'wavelet.png', 'acoustics-decay.png']) {
      const png = PNG.sync.read(fs.readFileSync(path.join(dir, name)));
      assert.equal(png.width, 1000, name);
      assert.equal(png.height, 600, name);
      assert.ok(distinctColours(png) >= 16, `${name}: ${distinctColours(png)} colours`);
    }
  });

  it('stops at Ctrl-C within a second, with status 130, and writes nothing: while playing and while writing', T, async () => {
    // [what, how long after the sweep's line the interrupt comes]
    for (const [when, delayMs, duration] of [
      ['while playing', 1500, '10'],
      ['after the measurement, while the files are made', null, '1'],
    ]) {
      const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-int-'));
      fs.rmSync(out, { recursive: true });
      const child = spawn(process.execPath, [BIN, '--duration', duration, '--tail', '0.2', '--dir', out], { env: process.env });
      let stdout = '';
      let stderr = '';
      let interruptedAt = 0;
      const interrupt = () => {
        if (interruptedAt) return;
        interruptedAt = performance.now();
        child.kill('SIGINT');
      };
      child.stderr.on('data', (b) => (stderr += b));
      child.stdout.on('data', (b) => {
        stdout += b;
        if (/^Sweep of/m.test(stdout) && delayMs !== null) setTimeout(interrupt, delayMs);
      });
      // The other case: as soon as the folder has a file of this run in it.
      const poll = delayMs === null ? setInterval(() => fs.existsSync(out) && fs.readdirSync(out).length > 0 && interrupt(), 2) : null;
      const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
      if (poll) clearInterval(poll);
      assert.ok(interruptedAt > 0, `${when}: ${stdout}`);
      assert.ok(performance.now() - interruptedAt < 1000, `${when}: ${performance.now() - interruptedAt} ms`);
      assert.equal(code, 130, `${when}: ${stdout}\n${stderr}`);
      assert.match(stderr, /aborted/);
      assert.equal(fs.existsSync(out), false, `${when}: ${fs.existsSync(out) ? fs.readdirSync(out) : ''}`);
    }
  });

  it('checks the output folder before anything is played, and says why it cannot use one', T, async () => {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-dirs-'));
    const aFile = path.join(base, 'a-file');
    fs.writeFileSync(aFile, 'x');
    const earlier = path.join(base, 'earlier');
    fs.mkdirSync(earlier);
    fs.writeFileSync(path.join(earlier, 'impulse-response.wav'), 'old');
    // [--dir, what stderr must say]
    const cases = [
      ['/proc/qp-out', /cannot make the output folder \/proc\/qp-out: ENOENT/],
      [aFile, /cannot use the output folder .*a-file: .*a-file is a file/],
      [path.join(aFile, 'below'), /cannot use the output folder .*below: ENOTDIR/],
      [earlier, /holds the files of an earlier run \(impulse-response\.wav\): choose another --dir, or --force to replace them/],
    ];
    try {
      for (const [dir, message] of cases) {
        const started = performance.now();
        const r = await runDemo(['--duration', '1', '--dir', dir]);
        assert.equal(r.code, 1, `${dir}: ${r.stdout}`);
        assert.match(r.stderr, message);
        assert.doesNotMatch(r.stdout, /^latency/m, `${dir}: measured`);
        assert.ok(performance.now() - started < 10000, `${dir}: took ${performance.now() - started} ms`);
      }
      assert.equal(fs.readFileSync(path.join(earlier, 'impulse-response.wav'), 'utf8'), 'old');
      fs.writeFileSync(path.join(earlier, 'correction-fir.wav'), 'old');
      const forced = await runDemo(['--duration', '1', '--tail', '0.2', '--dir', earlier, '--force']);
      assert.equal(forced.code, 0, forced.stderr);
      assert.ok(fs.statSync(path.join(earlier, 'impulse-response.wav')).size > 1000);
      // Replaced whole: the earlier run's filter is not left beside the new
      // response, and without --fir none is written.
      assert.ok(!fs.existsSync(path.join(earlier, 'correction-fir.wav')));
      assert.deepEqual(fs.readdirSync(earlier).filter((f) => f.startsWith('correction')), []);
      assert.deepEqual(readCsv(path.join(earlier, 'response.csv')).names, ['frequency_hz', 'magnitude_db', 'smoothed_db', 'phase_deg']);
    } finally {
      fs.rmSync(base, { recursive: true, force: true });
    }
  });

  it('on a read-only or full file system: an error naming the file, and no cut file left', T, async (t) => {
    if (process.getuid?.() !== 0) return t.skip('mounting a small file system needs root');
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-fs-'));
    const mount = (dir, options) => {
      fs.mkdirSync(dir);
      spawnSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', dir], { stdio: 'ignore' });
      t.after(() => spawnSync('umount', [dir]));
    };
    const readOnly = path.join(base, 'ro');
    mount(readOnly, 'ro,size=64k');
    const ro = await runDemo(['--duration', '1', '--dir', path.join(readOnly, 'out')]);
    assert.equal(ro.code, 1);
    assert.match(ro.stderr, /cannot make the output folder .*: EROFS/);
    const full = path.join(base, 'full');
    mount(full, 'size=300k');
    const r = await runDemo(['--duration', '1', '--tail', '0.2', '--dir', full]);
    assert.equal(r.code, 1, r.stdout);
    assert.match(r.stderr, /writing .*full\/[a-z-]+\.[a-z]+ failed: ENOSPC/);
    const left = fs.readdirSync(full);
    assert.ok(!left.some((f) => f.endsWith('.tmp')), left.join(' '));
    if (left.includes('impulse-response.wav')) readWav(path.join(full, 'impulse-response.wav'));
    t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  });

  it('measures on with its standard output closed, and takes negative option values', T, async () => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-pipe-'));
    fs.rmSync(out, { recursive: true });
    try {
      const r = spawnSync('bash', ['-c', `"${process.execPath}" "${BIN}" --duration 1 --tail 0.2 --level -12 --dir "${out}" | head -2; exit \${PIPESTATUS[0]}`], {
        env: process.env,
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.equal(r.status, 0, r.stderr);
      assert.doesNotMatch(r.stderr, /EPIPE|Unhandled/);
      assert.equal(r.stdout.split('\n').filter(Boolean).length, 2);
      assert.ok(fs.existsSync(path.join(out, 'acoustics-decay.png')), 'the files were not written');
    } finally {
      fs.rmSync(out, { recursive: true, force: true });
    }
  });
});

describe('the acoustics command on an impulse response on disk', () => {
  let dir;
  before(() => {
    // A noise decaying with T = 0.8 s over a floor 90 dB down, as 32-bit float.
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-acoustics-'));
    const n = 2 * 48000;
    const x = new Float32Array(n);
    let seed = 7;
    const uniform = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 30 - 1;
    for (let i = 0; i < n; i++) x[i] = uniform() * Math.exp((-6.9078 * i) / 48000 / 0.8) + 3e-5 * uniform();
    const wav = new WaveFile();
    wav.fromScratch(1, 48000, '32f', x);
    fs.writeFileSync(path.join(dir, 'room.wav'), wav.toBuffer());
  });
  after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

  it('prints the table and writes acoustics.csv and the decay picture beside the file', T, async () => {
    const r = await runDemo(['acoustics', path.join(dir, 'room.wav')]);
    assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
    assert.match(r.stdout, /96000 samples at 48000 Hz; ISO 3382, octave bands/);
    assert.match(r.stdout, /^ {2}all +\d/m);
    const { columns } = readCsv(path.join(dir, 'acoustics.csv'));
    const broadband = columns.band_hz.length - 1;
    assert.ok(Number.isNaN(columns.band_hz[broadband]), 'the last row is broadband');
    assert.ok(Math.abs(columns.t30_s[broadband] / 0.8 - 1) < 0.03, `T30 ${columns.t30_s[broadband]}`);
    const png = PNG.sync.read(fs.readFileSync(path.join(dir, 'acoustics-decay.png')));
    assert.ok(distinctColours(png) >= 16);
  });

  it('takes --bands third and --dir, and refuses what it cannot read', T, async () => {
    const out = path.join(dir, 'thirds');
    const r = await runDemo(['acoustics', path.join(dir, 'room.wav'), '--bands', 'third', '--dir', out]);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(readCsv(path.join(out, 'acoustics.csv')).columns.band_hz.length, 25);
    const missing = await runDemo(['acoustics', path.join(dir, 'none.wav')]);
    assert.equal(missing.code, 1);
    assert.ok(missing.stderr.includes(path.join(dir, 'none.wav')), missing.stderr);
    fs.writeFileSync(path.join(dir, 'text.wav'), 'not audio');
    const garbage = await runDemo(['acoustics', path.join(dir, 'text.wav')]);
    assert.equal(garbage.code, 1);
    assert.match(garbage.stderr, /text\.wav is not a WAV file this package reads: no RIFF\/WAVE header/);
    // An earlier run's files are replaced only with --force.
    const again = await runDemo(['acoustics', path.join(dir, 'room.wav'), '--bands', 'third', '--dir', out]);
    assert.equal(again.code, 1);
    assert.match(again.stderr, /thirds holds the files of an earlier run \(acoustics.csv, acoustics-decay.png\): choose another --dir, or --force to replace them/);
    assert.equal((await runDemo(['acoustics', path.join(dir, 'room.wav'), '--bands', 'third', '--dir', out, '--force'])).code, 0);
    // A header that declares a gigabyte, in a sparse file: refused before anything is read.
    const huge = path.join(dir, 'huge.wav');
    const header = Buffer.alloc(44);
    header.write('RIFF', 0, 'latin1');
    header.writeUInt32LE(36 + 2 ** 30, 4);
    header.write('WAVEfmt ', 8, 'latin1');
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(1, 22);
    header.writeUInt32LE(48000, 24);
    header.writeUInt32LE(48000, 28);
    header.writeUInt16LE(1, 32);
    header.writeUInt16LE(8, 34);
    header.write('data', 36, 'latin1');
    header.writeUInt32LE(2 ** 30, 40);
    fs.writeFileSync(huge, header);
    fs.truncateSync(huge, 44 + 2 ** 30);
    const refused = await runDemo(['acoustics', huge, '--dir', path.join(dir, 'huge')]);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /huge.wav holds 1073741824 samples .* more than the 67108864 a file this package reads may hold/);
    assert.ok(!fs.existsSync(path.join(dir, 'huge')));
    for (const args of [['acoustics'], ['acoustics', 'a.wav', 'b.wav'], ['acoustics', 'a.wav', '--bands', 'sixth']]) {
      const bad = await runDemo(args);
      assert.equal(bad.code, 2, args.join(' '));
      assert.match(bad.stderr, /\(see --help\)/);
    }
  });
});

describe('the tool on a machine without audio devices', () => {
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

  it('starts the private rig by itself, measures on it and stops it at the end', T, async (t) => {
    if (hasDevices) return t.skip('this machine has audio devices of its own');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-demo-norig-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const run = await runDemo(['--duration', '1', '--averages', '1', '--dir', dir]);
    assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^No usable audio device here: starting the private loopback rig/m);
    assert.match(run.stdout, /Sweep of 1 s at -6 dBFS, 1 pass: output \d+ -> input \d+/);
    const pid = Number(/Loopback rig running \(PulseAudio pid (\d+)\)/.exec(run.stdout)[1]);
    assert.equal(isAlive(pid), false, `rig server ${pid} still running`);
    const { samples } = readWav(path.join(dir, 'impulse-response.wav'));
    assert.ok(Math.abs(samples[peakIndex(samples)] - 1) < 1e-6);
    assert.equal(process.env.QUORVEX_RIG_DIR, env.QUORVEX_RIG_DIR, 'the test process kept its no-server setup');
  });

  it('refuses bad options with status 2 and explains --help', T, async () => {
    const bad = [
      ['--duration', '0'],
      ['--duration', '0x10'],
      ['--passes', ' 2'],
      ['--duration', 'x'],
      ['--averages', '1.5'],
      ['--passes', '0'],
      ['--level', '3'],
      ['--tail', '0'],
      ['--channel', '0'],
      ['--retries', '-1'],
      ['--out', '-3'],
    ];
    for (const [option, value] of bad) {
      const r = await runDemo([`${option}=${value}`]);
      assert.equal(r.code, 2, option);
      assert.ok(r.stderr.includes(`${option} ${value}: not a valid value (see --help)`), r.stderr);
    }
    const clash = await runDemo(['--passes', '2', '--averages', '3']);
    assert.equal(clash.code, 2);
    assert.match(clash.stderr, /--passes 2 and --averages 3 disagree/);
    const unknown = await runDemo(['--speed', '3']);
    assert.equal(unknown.code, 2);
    assert.match(unknown.stderr, /Unknown option '--speed'/);
    const help = await runDemo(['--help']);
    assert.equal(help.code, 0);
    assert.match(help.stdout, /--out ID[\s\S]*--in ID[\s\S]*--channel N[\s\S]*--duration SEC[\s\S]*--passes N[\s\S]*--level DB[\s\S]*--tail SEC[\s\S]*--dir PATH/);
  });
});
