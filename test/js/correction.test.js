'use strict';
// The correction API at its boundary, and its files read by programs
// nobody here wrote: sox reads the WAV files, BruteFIR runs the
// configuration file to file, a private PipeWire server plays through it.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qp = require('../..');
const { startPipeWire } = require('./fixtures/pipewire');

const T = { timeout: 60000 };
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-correction-'));
const grid = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));

describe('parseCalibration() and parseTarget() read the common layouts', () => {
  const cases = [
    ['tabs, a sensitivity line', '"Sens Factor =-1.23dB, SERNO: 1234567"\n20\t-1.5\n1000\t0\n20000\t2.25\n', { freqs: [20, 1000, 20000], db: [-1.5, 0, 2.25], sensitivityDb: -1.23 }],
    ['spaces and phase', '* measured 2026\n10 -3.0 12.5\n100 -0.5 2\n', { freqs: [10, 100], db: [-3, -0.5], phaseDeg: [12.5, 2] }],
    ['commas, CRLF, a header of words', 'Freq(Hz),SPL(dB)\r\n20,1e-1\r\n40,-.5\r\n', { freqs: [20, 40], db: [0.1, -0.5] }],
    ['comments between, semicolons', '# header\n20;1\n; a note\n30;2\n// end\n', { freqs: [20, 30], db: [1, 2] }],
  ];
  for (const [name, text, want] of cases) {
    it(name, T, () => {
      const got = qp.parseCalibration(text);
      assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort());
      for (const [k, v] of Object.entries(want)) assert.deepEqual(typeof v === 'number' ? got[k] : Array.from(got[k]), v, k);
    });
  }

  const garbage = [
    ['20 1\n30 x\n', /^calibration: line 2: "x" is not a number/],
    ['20 1\n10 2\n', /^calibration: line 2: the frequency 10 does not follow 20 upwards/],
    ['20 1 3\n30 2\n', /^calibration: line 2: 2 values where the lines before have 3/],
    ['20\n30 2\n', /^calibration: line 1: expected "freq dB"/],
    ['20 1\nhello 1\n', /^calibration: line 2: "hello" is not a number/],
    ['20 1\n', /^calibration: fewer than two lines/],
    ['0x10 1\n20 1\n', /^calibration: line 1: "0x10" is not a number/],
    ['-5 1\n20 1\n', /^calibration: line 1: the frequency -5 is not above 0/],
  ];
  for (const [text, message] of garbage) {
    it(`refuses ${JSON.stringify(text)}`, T, () => assert.throws(() => qp.parseCalibration(text), (e) => e instanceof SyntaxError && message.test(e.message)));
  }

  it('a target keeps frequency and level only', T, () => {
    assert.deepEqual(Object.keys(qp.parseTarget('20 3 10\n200 0 0\n')), ['freqs', 'db']);
    assert.throws(() => qp.parseTarget('20 3\n10 0\n'), { message: /^target: line 2/ });
  });
});

describe('designCorrection(), fitParametricEq() and averageResponses() at the boundary', () => {
  const room = { freqs: grid, magnitudeDb: grid.map((f) => 8 / (1 + ((f - 60) / 8) ** 2) - 5 / (1 + ((f - 3000) / 1200) ** 2)) };

  it('resolves with its filter, delay, preamp, target and prediction, a measure() response taken as it is', T, async () => {
    const c = await qp.designCorrection({ ...room, phaseDeg: new Float64Array(481), taps: 4096, phase: 'linear', maxBoostDb: 10 });
    assert.deepEqual(Object.keys(c), ['fir', 'sampleRate', 'phase', 'delaySamples', 'preampDb', 'target', 'predicted', 'measured', 'residualDb', 'seats', 'warnings']);
    assert.ok(c.fir instanceof Float64Array && c.fir.length === 4096);
    assert.equal(c.delaySamples, 2047);
    assert.equal(c.phase, 'linear');
    assert.ok(c.preampDb < 0 && Math.abs(c.preampDb * 10 - Math.round(c.preampDb * 10)) < 1e-9, String(c.preampDb));
    assert.deepEqual(Object.keys(c.target), ['freqs', 'magnitudeDb']);
  });

  const refusals = [
    [{ ...room, phase: 'zero' }, TypeError, /^phase must be 'minimum', 'linear' or 'mixed'/],
    [{ ...room, taps: 100.5 }, RangeError, /^taps must be an integer from 64 to 262144, not 100.5/],
    [{ ...room, range: [20] }, TypeError, /^range must be \[low, high\]/],
    [{ ...room, target: 'loud' }, TypeError, /^target must be/],
    [{ ...room, target: { tilt: 1 } }, TypeError, /^target.tilt is not a part of a target/],
    [{ ...room, taps: 10 }, RangeError, /^taps must be an integer from 64 to 262144, not 10$/],
    [{ ...room, taps: 2 ** 32 + 64 }, RangeError, /^taps must be an integer from 64 to 262144, not 4294967360/],
    [{ ...room, target: { freqs: [100, 50], db: [0, 0] } }, Error, /^target.freqs must be finite, positive and ascending/],
    [{ ...room, range: [100, 30000] }, Error, /^range must be/],
    [{ ...room, maxBoostDb: 40 }, RangeError, /^maxBoostDb must be a boost in dB from 0 to 30, not 40$/],
    [{ ...room, target: { bassHz: 5 } }, RangeError, /^target.bassHz must be a frequency in Hz from 10 to 1000, not 5$/],
    [{ ...room, signal: 'stop' }, TypeError, /^signal must be an AbortSignal/],
    [{ ...room, phase: 'mixed' }, Error, /^phaseDeg \(the measured phase/],
    [{ ...room, magnitudeDb: room.magnitudeDb.subarray(1) }, Error, /^magnitudeDb must have as many values as freqs/],
    [{ ...room, gain: 3 }, TypeError, /^gain is not an option of designCorrection\(\)/],
  ];
  for (const [options, Kind, message] of refusals) {
    it(`refuses ${message.source}`, T, () => assert.throws(() => qp.designCorrection(options), (e) => e instanceof Kind && message.test(e.message)));
  }

  it('fitParametricEq() refuses its own options by name', T, () => {
    assert.throws(() => qp.fitParametricEq({ ...room, maxFilters: 0 }), { message: /^maxFilters must be an integer from 1 to 30/ });
    assert.throws(() => qp.fitParametricEq({ ...room, maxFilters: 2 ** 32 + 1 }), { message: /^maxFilters must be an integer from 1 to 30/ });
    assert.throws(() => qp.fitParametricEq({ ...room, qRange: [5, 1] }), { message: /^qRange must be \[minQ, maxQ\]/ });
    assert.throws(() => qp.fitParametricEq({ ...room, qRange: [0.01, 1] }), { message: /^qRange\[0\] must be a Q from 0.1 to 50, not 0.01$/ });
    assert.throws(() => qp.fitParametricEq({ ...room, taps: 1.5 }), { message: /^taps must be an integer/ });
  });

  it('formatParametricEq() writes the text equalisers import, the preamp rounded down', T, () => {
    const text = qp.formatParametricEq({
      preampDb: -6.23,
      filters: [
        { type: 'peaking', freq: 63, gainDb: -6, q: 4 },
        { type: 'lowshelf', freq: 105.56, gainDb: 2.04, q: 0.7071 },
        { type: 'highshelf', freq: 12345.6, gainDb: -0.04, q: 0.5 },
      ],
    });
    assert.equal(
      text,
      'Preamp: -6.3 dB\nFilter 1: ON PK Fc 63 Hz Gain -6.0 dB Q 4.00\nFilter 2: ON LSC Fc 105.6 Hz Gain 2.0 dB Q 0.71\nFilter 3: ON HSC Fc 12350 Hz Gain 0.0 dB Q 0.50\n',
    );
    assert.throws(() => qp.formatParametricEq({ preampDb: 0, filters: [{ type: 'notch', freq: 1, gainDb: 0, q: 1 }] }), { message: /^filters\[0\] must be/ });
  });

  it('averageResponses() averages power or dB, measure() results taken for their response', T, () => {
    const a = { freqs: grid, magnitudeDb: new Float64Array(481) };
    const b = { response: { freqs: grid, magnitudeDb: new Float64Array(481).fill(-10) } };
    assert.ok(Math.abs(qp.averageResponses([a, b]).magnitudeDb[100] - 10 * Math.log10(0.55)) < 1e-12);
    assert.equal(qp.averageResponses([a, b], { mode: 'db' }).magnitudeDb[100], -5);
    assert.throws(() => qp.averageResponses([a], { mode: 'rms' }), { message: /^mode must be 'power' or 'db'/ });
    assert.throws(() => qp.averageResponses([]), { message: /^responses must be a non-empty array/ });
  });
});

describe('WAV files, saved measurements and convolver configurations', () => {
  const signal = Float64Array.from({ length: 1000 }, (_, i) => 0.9 * Math.sin(i / 7) * Math.exp(-i / 300));

  for (const [format, encoding, tolerance] of [
    ['float32', '32-bit Floating Point PCM', 6e-8],
    ['pcm24', '24-bit Signed Integer PCM', 2 ** -23],
    ['pcm16', '16-bit Signed Integer PCM', 2 ** -15],
    ['float64', '64-bit Floating Point PCM', 0],
  ]) {
    it(`${format}: read back, and read by sox without a warning`, T, () => {
      const dir = tmp();
      try {
        const file = path.join(dir, `${format}.wav`);
        qp.writeWav(file, [signal, signal.map((v) => -v), signal.map((v) => v / 2)], 44100, { format });
        const back = qp.readWav(file);
        assert.equal(back.sampleRate, 44100);
        assert.equal(back.channels.length, 3);
        for (let i = 0; i < signal.length; i++) assert.ok(Math.abs(back.channels[1][i] + signal[i]) <= tolerance, `${i}`);
        const info = execFileSync('sox', ['--i', file], { encoding: 'utf8' });
        assert.match(info, new RegExp(`Sample Encoding: ${encoding}`));
        assert.match(info, /Channels\s+: 3/);
        const r = spawnSync('sox', ['-V2', file, '-n'], { encoding: 'utf8' });
        assert.equal(r.status, 0);
        assert.equal(r.stderr.trim(), '');
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  it('PCM refuses a sample beyond full scale, naming it; nothing is left behind', T, () => {
    const dir = tmp();
    try {
      const file = path.join(dir, 'loud.wav');
      assert.throws(() => qp.writeWav(file, [[0, 1.2]], 48000, { format: 'pcm16' }), { message: /^channel 1, sample 1: 1.2 is beyond full scale/ });
      assert.deepEqual(fs.readdirSync(dir), []);
      assert.throws(() => qp.writeWav(file, [[0]], 48000, { format: 'mp3' }), { message: /^format must be/ });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('what a file cannot hold is refused, a cut file said to be cut, a target beyond reason refused', T, () => {
    const dir = tmp();
    try {
      const file = path.join(dir, 'f.wav');
      const gone = new Float64Array(8);
      structuredClone(gone.buffer, { transfer: [gone.buffer] });
      for (const [write, message] of [
        [() => qp.writeWav(file, [gone], 48000), /^channels\[0\] is detached/],
        [() => qp.writeWav(file, [[0, 1e39]], 48000), /^channel 1, sample 1: 1e\+39 is beyond what float32 holds/],
        [() => qp.writeWav(file, [[-1.0001]], 48000, { format: 'pcm24' }), /beyond full scale/],
        [() => qp.parseTarget('20 0\n1e999 0\n'), /^target: line 2: 1e999 is not a finite number$/],
        [() => qp.parseTarget('20 0\n100 1001\n'), /^target: line 2: the level 1001 dB is beyond \+-1000 dB$/],
        [() => qp.parseCalibration('20 0 0\n100 1 1e308\n'), /^calibration: line 2: the phase 1e308 degrees is beyond \+-100000$/],
      ]) {
        assert.throws(write, { message });
        assert.deepEqual(fs.readdirSync(dir), []);
      }
      // Full scale, and what rounds past the top code, take the top code.
      qp.writeWav(file, [[0.99999, 1, -1]], 48000, { format: 'pcm16' });
      assert.deepEqual([...qp.readWav(file).channels[0]], [32767 / 32768, 32767 / 32768, -1]);
      qp.writeWav(file, [new Float64Array(48000).fill(0.5)], 48000);
      fs.writeFileSync(file, fs.readFileSync(file).subarray(0, 2000));
      const cut = qp.readWav(file);
      assert.equal(cut.channels[0].length, 485);
      assert.deepEqual(cut.warnings, [`${file} ends 47515 frames short of the 48000 its data chunk holds: the file is cut`]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a saved measurement loads back exactly, NaN included', T, () => {
    const dir = tmp();
    try {
      const result = {
        sampleRate: 48000,
        ir: Float64Array.from({ length: 500 }, (_, i) => Math.sin(i * 1.1) / (i + 1)),
        latency: 123.456789012345,
        passes: [
          { accepted: true, reason: null, delay: 0 },
          { accepted: false, reason: 'no signal recorded', delay: NaN },
        ],
        peakToNoiseDb: Infinity,
        response: { freqs: grid, magnitudeDb: grid.map((f) => Math.log(f) / 3), phaseDeg: grid.map((f) => f / 1e4) },
        distortion: { freqs: grid, harmonicsDb: [grid.map((f) => (f > 1e4 ? NaN : -80))], thdPercent: grid.map(() => 0.01) },
        warnings: ['a warning'],
      };
      qp.saveMeasurement(path.join(dir, 'm'), result);
      const back = qp.loadMeasurement(path.join(dir, 'm'));
      assert.deepStrictEqual(back, result);
      // A file that points outside its own data is no measurement, and changes nothing.
      const file = path.join(dir, 'm', 'measurement.json');
      const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
      for (const where of [['__proto__', 'hasOwnProperty'], ['constructor'], ['response', 'nothing'], ['latency']]) {
        fs.writeFileSync(file, JSON.stringify({ ...saved, typedArrays: [where] }));
        assert.throws(() => qp.loadMeasurement(path.join(dir, 'm')), { message: /is not a measurement saved by saveMeasurement\(\)$/ });
      }
      assert.equal(typeof Object.prototype.hasOwnProperty, 'function');
      // ir.wav is the truth: a JSON that disagrees with it, holds samples of
      // its own or strings for numbers, or a cut ir.wav, is refused.
      const irFile = path.join(dir, 'm', 'ir.wav');
      const ir = fs.readFileSync(irFile);
      for (const [json, wav, message] of [
        [{ ...saved, result: { ...saved.result, sampleRate: 44100 } }, ir, /says 44100 Hz where .*ir.wav is at 48000 Hz$/],
        [{ ...saved, result: { ...saved.result, ir: [1, 2] } }, ir, /is not a measurement saved by saveMeasurement\(\)$/],
        [{ ...saved, result: { ...saved.result, response: { ...saved.result.response, freqs: saved.result.response.freqs.map(String) } } }, ir, /is not a measurement saved by saveMeasurement\(\)$/],
        [saved, ir.subarray(0, ir.length - 800), /ir.wav ends 100 frames short of the 500 its data chunk holds: the file is cut$/],
      ]) {
        fs.writeFileSync(file, JSON.stringify(json));
        fs.writeFileSync(irFile, wav);
        assert.throws(() => qp.loadMeasurement(path.join(dir, 'm')), { message });
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('BruteFIR loads the filters through its configuration alone (-nodefault) and convolves file to file', T, () => {
    const dir = tmp();
    // Editors write a LIST/INFO chunk after the samples; BruteFIR reads to the end of the file.
    const withList = (file) => {
      const b = fs.readFileSync(file);
      const list = Buffer.concat([Buffer.from('LIST\x1a\x00\x00\x00INFOISFT\x0e\x00\x00\x00some editor\x00\x00\x00', 'latin1')]);
      const out = Buffer.concat([b, list]);
      out.writeUInt32LE(out.length - 8, 4);
      fs.writeFileSync(file, out);
    };
    try {
      // 64 taps fill BruteFIR's one block exactly, so the chunk after them is never read.
      const fir = [[0.5, -0.25, 0.125, 0, 0.0625, ...new Array(59).fill(0)], [1, 0.5]];
      const channels = fir.map((taps, i) => {
        const file = path.join(dir, `f${i + 1}.wav`);
        qp.writeWav(file, [taps], 48000);
        return { name: i === 0 ? 'L' : 'R', file };
      });
      withList(channels[0].file);
      const short = path.join(dir, 'short.wav');
      qp.writeWav(short, [[1, 0.5, 0.25]], 48000);
      withList(short);
      assert.throws(() => qp.convolverConfig('brutefir', { sampleRate: 48000, channels: [{ name: 'L', file: short }] }), {
        message: /short.wav holds 34 bytes after its 3 taps that BruteFIR would read as taps/,
      });
      const input = new Float32Array(2 * 20000);
      input[2 * 100] = 1; // an impulse on the left
      input[2 * 300 + 1] = 0.5; // and a later, smaller one on the right
      fs.writeFileSync(path.join(dir, 'in.raw'), Buffer.from(input.buffer));
      // Left 10 samples later and 6 dB down, right inverted, as an alignment would set them.
      const set = [{ ...channels[0], delayMs: (10 / 48000) * 1000, gainDb: -6 }, { ...channels[1], inverted: true }];
      const config = qp.convolverConfig('brutefir', { sampleRate: 48000, channels: set, input: { file: path.join(dir, 'in.raw') }, output: { file: path.join(dir, 'out.raw') } });
      fs.writeFileSync(path.join(dir, 'brutefir.conf'), config);
      const log = execFileSync('brutefir', ['-nodefault', path.join(dir, 'brutefir.conf')], { cwd: dir, env: { ...process.env, HOME: dir }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
      assert.doesNotMatch(String(log), /warning/i);
      const b = fs.readFileSync(path.join(dir, 'out.raw'));
      const out = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
      // Each output is its input's impulse through its filter, wherever BruteFIR's block delay puts it.
      const start = (c) => out.findIndex((v, i) => i % 2 === c && Math.abs(v) > 1e-3);
      const left = start(0);
      const right = start(1);
      assert.equal((right - left - 1) / 2, 200 - 10);
      const down6 = 10 ** (-6 / 20);
      fir[0].forEach((v, k) => assert.ok(Math.abs(out[left + 2 * k] - down6 * v) < 1e-6, `L ${k}`));
      fir[1].forEach((v, k) => assert.ok(Math.abs(out[right + 2 * k] + 0.5 * v) < 1e-6, `R ${k}`));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('PipeWire loads the filter-chain from pipewire.conf.d and plays each channel through its filter, delay, gain and polarity', T, async () => {
    const dir = tmp();
    let server = null;
    try {
      const fir = [Float64Array.from({ length: 64 }, (_, k) => (k === 0 ? 0.5 : 0.3 * Math.sin(k) * 0.9 ** k)), Float64Array.from({ length: 64 }, (_, k) => (k === 0 ? 0.7 : 0.2 * Math.cos(3 * k) * 0.8 ** k))];
      const channels = fir.map((taps, i) => {
        const file = path.join(dir, `c${i + 1}.wav`);
        qp.writeWav(file, taps, 48000);
        return { name: String(i + 1), file };
      });
      // Left 10 samples later and 6 dB down, right inverted, as an alignment would set them.
      const set = [{ ...channels[0], delayMs: (10 / 48000) * 1000, gainDb: -6 }, { ...channels[1], inverted: true }];
      server = await startPipeWire(qp.convolverConfig('pipewire', { sampleRate: 48000, channels: set }));
      // The same impulse on both channels.
      const impulse = new Float64Array(24000);
      impulse[2000] = 0.5;
      const file = path.join(dir, 'impulse.wav');
      qp.writeWav(file, [impulse, impulse], 48000);
      const recorded = await server.playThrough(file, { sink: 'effect_input.room_correction', source: 'effect_output.room_correction', positions: ['FL', 'FR'] });
      const out = qp.readWav(recorded).channels;
      assert.doesNotMatch(server.log(), /\[E\]/);
      const start = (x) => x.findIndex((v) => Math.abs(v) > 1e-4);
      const [left, right] = out.map(start);
      assert.ok(right > 0, 'nothing came through');
      assert.equal(left - right, 10);
      const down6 = 10 ** (-6 / 20);
      fir[0].forEach((v, k) => assert.ok(Math.abs(out[0][left + k] - 0.5 * down6 * v) < 1e-5, `L ${k}: ${out[0][left + k]} for ${0.5 * down6 * v}`));
      fir[1].forEach((v, k) => assert.ok(Math.abs(out[1][right + k] + 0.5 * v) < 1e-5, `R ${k}: ${out[1][right + k]} for ${-0.5 * v}`));
    } finally {
      if (server) await server.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('the other engines get their own text, and every engine refuses what it cannot load', T, () => {
    const channels = [{ name: 'L', file: '/filters/left.wav' }, { name: 'R', file: '/filters/right.wav' }];
    const apo = qp.convolverConfig('equalizerapo', { sampleRate: 48000, channels });
    assert.equal(apo, '# Equalizer APO: one convolution a channel, written by quorvex-profiler.\nChannel: L\nConvolution: /filters/left.wav\nChannel: R\nConvolution: /filters/right.wav\nChannel: all\n');
    const pw = qp.convolverConfig('pipewire', { sampleRate: 48000, channels });
    assert.match(pw, /label = convolver config = \{ filename = "\/filters\/left.wav" channel = 0 \}/);
    assert.match(pw, /audio.position = \[ FL FR \]/);
    // Numbered channels, as the tool names them, take the usual order of positions.
    const numbered = qp.convolverConfig('pipewire', { sampleRate: 48000, channels: channels.map((c, i) => ({ ...c, name: String(i + 1) })) });
    assert.match(numbered, /audio.position = \[ FL FR \]/);
    assert.throws(() => qp.convolverConfig('brutefir', { sampleRate: 48000, channels: [{ name: 'a";\ncoeff', file: 'x.wav' }] }), { message: /^channels\[0\].name must be letters/ });
    const camilla = qp.convolverConfig('camilladsp', { sampleRate: 96000, channels });
    assert.match(camilla, /samplerate: 96000/);
    assert.match(camilla, /format: S32LE\n/);
    assert.match(qp.convolverConfig('camilladsp', { sampleRate: 96000, channels, version: 4 }), /^# CamillaDSP 4:[^]*format: S32_LE\n/);
    assert.throws(() => qp.convolverConfig('camilladsp', { sampleRate: 96000, channels, version: 5 }), { message: /^version must be 3 or 4/ });
    assert.match(camilla, /filename: "\/filters\/right.wav"\n {6}channel: 0/);
    assert.match(camilla, /- type: Filter\n {4}channels: \[1\]\n {4}names:\n {6}- "correction_R"/);
    assert.throws(() => qp.convolverConfig('jack', { sampleRate: 48000, channels }), { message: /^engine must be one of 'brutefir', 'camilladsp', 'equalizerapo', 'pipewire'/ });
    assert.throws(() => qp.convolverConfig('brutefir', { sampleRate: 48000, channels }), { code: 'ENOENT' });
    assert.throws(() => qp.convolverConfig('pipewire', { sampleRate: 48000, channels: [channels[0], channels[0]] }), { message: /^channels must have different names/ });
    assert.throws(() => qp.convolverConfig('equalizerapo', { sampleRate: 48000, channels, input: {} }), { message: /^input is not an option of convolverConfig\('equalizerapo'\)/ });
    // Names Equalizer APO would select nothing by are its own, or refused.
    const apoNames = qp.convolverConfig('equalizerapo', { sampleRate: 48000, channels: [{ name: 'left', file: 'a.wav' }, { name: 'sub', file: 'b.wav' }, { name: '3', file: 'c.wav' }] });
    assert.deepEqual(apoNames.match(/^Channel: .*$/gm), ['Channel: L', 'Channel: LFE', 'Channel: 3', 'Channel: all']);
    assert.throws(() => qp.convolverConfig('equalizerapo', { sampleRate: 48000, channels: [{ name: 'tweeter', file: 'a.wav' }] }), { message: /^channels\[0\].name "tweeter" is no channel Equalizer APO knows/ });
    // CamillaDSP: a backend it knows, written as a word; a filter at its rate.
    assert.throws(() => qp.convolverConfig('camilladsp', { sampleRate: 48000, channels, capture: { type: 'Alsa\nevil: 1', device: 'hw:0' } }), { message: /^capture.type must be one of Alsa, Pulse/ });
    const dir = tmp();
    try {
      const at44 = path.join(dir, 'f.wav');
      qp.writeWav(at44, [[1, 0.5]], 44100);
      assert.throws(() => qp.convolverConfig('camilladsp', { sampleRate: 48000, channels: [{ name: 'L', file: at44 }] }), { message: /f.wav is at 44100 Hz, not 48000 Hz$/ });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
