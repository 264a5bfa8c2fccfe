'use strict';
// Room correction end to end on the rig: a "room" of swh-plugins' triple
// parametric EQ (a narrow +10 dB peak at 50 Hz, -12 and +12 dB bands,
// shelves) in the loop, its truth rendered offline by sox; the exported
// filter convolved with that truth by BruteFIR; and measure()'s options for
// correction (output and reference channels, calibration, rates, a filter in
// the loop) against what they must give.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { useRig } = require('./fixtures/audio');
const { rigPactl } = require('../../lib/rig');
const { insertPlugin, offlineImpulseResponse, magnitudeDb } = require('./fixtures/ladspa');
const { worstIn } = require('./fixtures/figures');
const { deviation } = require('../../demo/correct');
const qp = require('../..');

const T = { timeout: 180000 };
const ROOT = path.resolve(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'quorvex-profiler.js');
const ROOM = { file: 'triple_para_1204', label: 'triplePara', controls: [-6, 100, 0.5, 10, 50, 0.25, -12, 400, 1, 12, 2500, 1.5, -8, 10000, 0.5] };
const RANGE = [20, 20000];
const FLAT = (freqs) => ({ freqs, magnitudeDb: new Float64Array(freqs.length) });

describe('measure() refuses bad correction options at once', () => {
  const base = { output: 1, input: 1 };
  const cases = [
    [{ ...base, outputChannels: [] }, TypeError, /^outputChannels must be an array of different output channels/],
    [{ ...base, outputChannels: [1, 1] }, TypeError, /^outputChannels must be/],
    [{ ...base, outputChannels: [0] }, TypeError, /^outputChannels must be/],
    [{ ...base, referenceChannel: 1 }, RangeError, /^referenceChannel must be another input channel than inputChannel \(1\)/],
    [{ ...base, referenceChannel: 65 }, RangeError, /^referenceChannel must be an integer from 1 to 64/],
    [{ ...base, sampleRate: 22050 }, RangeError, /^sampleRate must be 44100, 48000, 88200 or 96000, not 22050/],
    [{ ...base, calibration: [1, 2] }, TypeError, /^calibration must be a calibration \{freqs, db, phaseDeg\?\}/],
    [{ ...base, calibration: { freqs: [20, 10], db: [0, 0] } }, Error, /^calibration.freqs must be finite, positive and ascending/],
    [{ ...base, calibration: { freqs: [20, 30], db: [0] } }, Error, /^calibration.db must have as many values as calibration.freqs$/],
    [{ ...base, calibration: { freqs: [20, 30], db: [0, -1e300] } }, Error, /^calibration.db must be finite levels within \+-1000 dB$/],
    [{ ...base, filter: 'none' }, TypeError, /^filter must be a Float64Array FIR at sampleRate/],
    [{ ...base, filter: [0, NaN] }, Error, /^filter must hold finite numbers/],
    [{ ...base, filter: [0, 0] }, Error, /^filter must not be all zeros/],
    [{ ...base, filter: new Float64Array(262145) }, Error, /^filter's tap count must be an integer from 1 to 262144, not 262145$/],
    [{ ...base, channelFilters: [1, 2] }, TypeError, /^channelFilters must be an array of FIRs at sampleRate/],
    [{ ...base, outputChannels: [1, 2], channelFilters: [[1]] }, Error, /^channelFilters must hold one filter for each of outputChannels$/],
    [{ ...base, outputChannels: [1], channelFilters: [[1]], filter: [1] }, Error, /^channelFilters and filter exclude each other$/],
    [{ ...base, outputChannels: [1, 2], channelFilters: [[0], [0, 0]] }, Error, /^channelFilters must not all be zeros$/],
    [{ ...base, outputChannels: [1, 2], channelFilters: [[1], [Infinity]] }, Error, /^channelFilters must hold finite numbers$/],
    [{ ...base, outputChannels: [2], timingChannel: 1, referenceChannel: 2 }, Error, /^timingChannel and referenceChannel exclude each other$/],
    [{ ...base, outputChannels: [2], timingChannel: 1, channelFilters: [[1]] }, Error, /^timingChannel and channelFilters exclude each other$/],
    [{ ...base, timingChannel: 1 }, Error, /^timingChannel must go with outputChannels/],
    [{ ...base, outputChannels: [1, 2], timingChannel: 1 }, Error, /^timingChannel must go with outputChannels/],
    [{ ...base, outputChannels: [2], timingChannel: 1, tailSec: 'auto' }, Error, /^timingChannel needs a tailSec in seconds/],
    [{ ...base, outputChannels: [2], timingChannel: 0 }, RangeError, /^timingChannel must be an integer from 1 to 64/],
  ];
  for (const [options, Kind, message] of cases) {
    it(message.source, { timeout: 5000 }, () => {
      assert.throws(() => qp.measure(options), (e) => e instanceof Kind && message.test(e.message));
    });
  }
});

describe('measure() options for correction on the loopback rig', () => {
  const audio = useRig({ warmUp: false });
  const run = (options) => qp.measure({ output: audio.device, input: audio.device, durationSec: 1, tailSec: 0.3, ...options });
  // Speakers that sum at one microphone: a mono sink, into which the audio
  // service mixes every channel at half, is the default while `body` runs.
  const onMonoSink = async (body) => {
    const mono = rigPactl(audio.rig, 'load-module', 'module-null-sink', 'sink_name=quorvex_mono', 'channels=1', 'rate=48000');
    rigPactl(audio.rig, 'set-default-sink', 'quorvex_mono');
    rigPactl(audio.rig, 'set-default-source', 'quorvex_mono.monitor');
    try {
      await body();
    } finally {
      rigPactl(audio.rig, 'set-default-sink', 'quorvex_rig');
      rigPactl(audio.rig, 'set-default-source', 'quorvex_rig.monitor');
      rigPactl(audio.rig, 'unload-module', mono);
      audio.refresh();
    }
  };

  it('with a referenceChannel the latency is the delay behind the reference, the same to 0.1 sample call after call', T, async (t) => {
    const latencies = [];
    const plain = [];
    for (let i = 0; i < 5; i++) {
      const m = await run({ outputChannels: [1, 2], referenceChannel: 2 });
      latencies.push(m.latency);
      assert.ok(Math.abs(m.ir[0]) > 0.99, 'time zero is the reference arrival');
      plain.push((await run({})).latency);
    }
    const spread = (v) => Math.max(...v) - Math.min(...v);
    t.diagnostic(`latency behind the reference: spread ${spread(latencies).toExponential(2)} samples over 5 calls; without it ${Math.min(...plain)}-${Math.max(...plain)} samples`);
    assert.ok(spread(latencies) <= 0.1, `spread ${spread(latencies)} samples: ${latencies}`);
    assert.ok(Math.abs(latencies[0]) < 0.1, `a loopback is no delay behind its reference: ${latencies[0]}`);
    // What the reference takes away: the stream's own latency, large and not steady.
    assert.ok(Math.min(...plain) > 500, `stream latency ${plain}`);
  });

  it('outputChannels [1] leaves channel 2 silent, and a reference on it is refused by name', T, async () => {
    await assert.rejects(run({ outputChannels: [1], inputChannel: 2 }), { message: 'inputChannel 2 recorded only digital silence; channel 1 recorded a signal' });
    await assert.rejects(run({ outputChannels: [1], referenceChannel: 2 }), { message: /^referenceChannel 2 recorded only digital silence: it must record one of the outputChannels/ });
    const right = await run({ outputChannels: [2], inputChannel: 2 });
    assert.ok(worstIn(right.response.freqs, right.response.magnitudeDb, 20, 20000) < 0.01);
  });

  it('a calibration is taken off the response: with it, minus the curve, equals without it to 0.01 dB', T, async (t) => {
    // A microphone's typical curve: a presence rise and a roll-off at both ends, with phase.
    const calibration = qp.parseCalibration('"Sens Factor =-2.1dB"\n10\t-4\t30\n40\t-0.5\t5\n1000\t0\t0\n6000\t2.5\t-10\n12000\t1\t-25\n20000\t-3\t-40\n');
    const without = await run({});
    const withCal = await run({ calibration });
    const curve = without.response.freqs.map((f) => {
      const { freqs, db } = calibration;
      if (f <= freqs[0]) return db[0];
      if (f >= freqs[freqs.length - 1]) return db[db.length - 1];
      const i = freqs.findIndex((x) => x >= f);
      const t = Math.log(f / freqs[i - 1]) / Math.log(freqs[i] / freqs[i - 1]);
      return db[i - 1] + t * (db[i] - db[i - 1]);
    });
    const diff = withCal.response.magnitudeDb.map((v, i) => v + curve[i] - without.response.magnitudeDb[i]);
    t.diagnostic(`calibration: worst ${worstIn(without.response.freqs, diff, 20, 20000).toExponential(2)} dB`);
    assert.ok(worstIn(without.response.freqs, diff, 20, 20000) <= 0.01, `worst ${worstIn(without.response.freqs, diff, 20, 20000)} dB`);
  });

  it('a rate the device does not run at is said to be resampled, and correct will not correct it', T, async () => {
    const native = await qp.measure({ output: audio.device, input: audio.device, durationSec: 1 });
    assert.ok(!native.warnings.some((w) => /resampler/.test(w)), native.warnings.join('\n'));
    const resampled = await qp.measure({ output: audio.device, input: audio.device, durationSec: 1, sampleRate: 44100 });
    assert.ok(resampled.warnings.includes('the audio device runs at 48000 Hz: at 44100 Hz a resampler is in the path and its roll-off is in the response (measure at 48000 Hz)'), resampled.warnings.join('\n'));
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-resampled-'));
    try {
      qp.saveMeasurement(path.join(dir, 'measurement-1'), resampled);
      const r = spawnSync(process.execPath, [CLI, 'correct', '--from', dir, '--channels', '1'], { encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 1);
      assert.match(r.stderr, /channel 1: the audio device runs at 48000 Hz: .* a correction would copy that roll-off/);
      assert.ok(!fs.existsSync(path.join(dir, 'correction-1.wav')));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a filter in the loop: the result is the system with the filter, at the filter\'s own level', T, async () => {
    const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));
    // A correction of +9 dB at 400 Hz lifts the sweep's peak: it is played lower and the result scaled back.
    const { fir } = await qp.designCorrection({ freqs, magnitudeDb: freqs.map((f) => -9 / (1 + ((f - 400) / 150) ** 2)), taps: 8192, maxBoostDb: 12 });
    const m = await run({ filter: fir, level: -3 });
    const truth = magnitudeDb(fir, m.response.freqs);
    const error = m.response.magnitudeDb.map((v, i) => v - truth[i]);
    assert.ok(worstIn(m.response.freqs, error, 20, 20000) <= 0.01, `worst ${worstIn(m.response.freqs, error, 20, 20000)} dB`);
    assert.equal(m.clipped, false);
  });

  it('an acoustic timing reference: time zero 10 ms before its arrival for every channel, whatever the stream\'s own latency; a filter\'s delay read to 0.01 sample; one not heard refused', T, async (t) => {
    // On the stereo loopback input 2 hears output 2 alone: output 1 is not heard there.
    await assert.rejects(run({ outputChannels: [2], timingChannel: 1, inputChannel: 2 }), { message: /^timingChannel 1 was not heard: its response is more than 40 dB below the measured channel's/ });
    await assert.rejects(run({ outputChannels: [2], timingChannel: 1, inputChannel: 1 }), { message: /^output channel 2 was not heard: its response is more than 40 dB below timingChannel 1's/ });
    await onMonoSink(async () => {
      const delayed = new Float64Array(38);
      delayed[37] = 1;
      const rows = [];
      for (let i = 0; i < 3; i++) {
        const self = await run({ outputChannels: [1], timingChannel: 1 });
        const other = await run({ outputChannels: [2], timingChannel: 1 });
        const late = await run({ outputChannels: [2], timingChannel: 1, filter: delayed });
        const plain = await run({ outputChannels: [2] });
        rows.push([self.latency, other.latency, late.latency, plain.latency]);
        assert.ok(Math.abs(self.latency - 480) < 0.01 && Math.abs(other.latency - 480) < 0.01, `latencies ${self.latency}, ${other.latency}`);
        assert.ok(Math.abs(late.latency - 517) < 0.01, `37 samples later: ${late.latency}`);
        // The measured channel's response alone: the timing channel's is not in it.
        assert.ok(Math.abs(Math.abs(other.ir[480]) - 0.5) < 0.001 && other.ir.every((v, k) => k >= 470 || Math.abs(v) < 1e-4), 'one impulse, at 480');
      }
      t.diagnostic(`self, other, 37 later, without a reference: ${rows.map((r) => r.map((v) => v.toFixed(3)).join(' / ')).join('; ')}`);
    });
  });

  it('correct --sub with an acoustic timing reference: a speaker and a subwoofer on one path to the microphone, set as they are, their sum in the loop flat about the crossover', T, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-sub-'));
    await onMonoSink(async () => {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--sub', '2', '--timing', '1', '--crossover', '90', '--positions', '1', '--duration', '1', '--taps', '8192', '--verify', '--dir', dir, '--force'], { encoding: 'utf8', env: process.env, timeout: 120000 });
      t.diagnostic(r.stdout.split('\n').filter((l) => /subwoofer|crossover|channel 1:/.test(l)).join('\n'));
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, /subwoofer 2: delay 0\.00 ms, gain -?\d+\.\d dB, polarity as wired/);
      const verified = /channel 1 with the subwoofer, all playing: deviation from the target 64-127 Hz \(1\/6 octave\): ([\d.]+) dB rms, largest ([\d.]+) dB/.exec(r.stdout);
      assert.ok(verified, r.stdout);
      assert.ok(Number(verified[2]) <= 1.5, `the sum ${verified[2]} dB from the target`);
      for (const f of ['correction-1.wav', 'correction-2.wav', 'brutefir.conf', 'verified-sum/ir.wav']) assert.ok(fs.existsSync(path.join(dir, f)), f);
    }).finally(() => fs.rmSync(dir, { recursive: true, force: true }));
  });

  it('speakers played together each through its own filter sum at one microphone as their filters add', T, async (t) => {
    await onMonoSink(async () => {
      const left = new Float64Array(64);
      left[0] = 1;
      const right = new Float64Array(64);
      right[20] = -0.5; // 20 samples later, wired the other way round, 6 dB down
      const m = await run({ outputChannels: [1, 2], channelFilters: [left, right] });
      const truth = magnitudeDb(Float64Array.from({ length: 21 }, (_, i) => (i === 0 ? 0.5 : i === 20 ? -0.25 : 0)), m.response.freqs);
      const error = m.response.magnitudeDb.map((v, i) => v - truth[i]);
      t.diagnostic(`two channels, each its own filter, summed: worst ${worstIn(m.response.freqs, error, 20, 20000).toExponential(2)} dB from their sum`);
      assert.ok(worstIn(m.response.freqs, error, 20, 20000) <= 0.01, `worst ${worstIn(m.response.freqs, error, 20, 20000)} dB`);
    });
  });
});

describe('measure() at 44.1 and 96 kHz on a rig at that rate', () => {
  for (const rate of [44100, 96000]) {
    it(`${rate} Hz: a flat loopback 20 Hz-20 kHz to 0.01 dB`, T, (t) => {
      const code = `
        const { startRig } = require(${JSON.stringify(path.join(ROOT, 'lib', 'rig'))});
        const qp = require(${JSON.stringify(ROOT)});
        (async () => {
          const rig = await startRig({ rate: ${rate} });
          try {
            const device = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
            const m = await qp.measure({ output: device, input: device, durationSec: 1, tailSec: 0.3, sampleRate: ${rate} });
            let worst = 0;
            m.response.freqs.forEach((f, i) => { if (f >= 20 && f <= 20000) worst = Math.max(worst, Math.abs(m.response.magnitudeDb[i])); });
            console.log(JSON.stringify({ sampleRate: m.sampleRate, worst, irLength: m.ir.length }));
          } finally { await rig.stop(); }
        })().catch((e) => { console.error(e.message); process.exit(1); });`;
      const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 120000 });
      assert.equal(r.status, 0, r.stderr);
      const got = JSON.parse(r.stdout.trim().split('\n').pop());
      t.diagnostic(`${rate} Hz loopback: worst ${got.worst.toExponential(2)} dB over 20 Hz-20 kHz`);
      assert.equal(got.sampleRate, rate);
      assert.ok(got.worst <= 0.01, `worst ${got.worst} dB`);
      assert.ok(got.irLength > 0.3 * rate, 'the tail is 0.3 s at this rate');
    });
  }
});

describe('quorvex-profiler correct with a room in the loop', () => {
  const audio = useRig({ warmUp: false });
  let dir;
  let cli;
  let truth; // the room's impulse response rendered by sox
  const freqs = Float64Array.from({ length: 481 }, (_, i) => 20 * 2 ** (i / 48));

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-correct-'));
    truth = offlineImpulseResponse(ROOM, 48000);
    const restore = insertPlugin(audio.rig, ROOM);
    try {
      cli = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1,2', '--channel', '1,2', '--positions', '1', '--verify', '--max-boost', '12', '--level', '-20', '--dir', dir], {
        encoding: 'utf8',
        env: process.env,
        timeout: 170000,
      });
    } finally {
      restore();
    }
  });
  after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

  it('measures each channel, corrects it and, measured again in the loop, meets the target: 0.5 dB rms, 1.5 dB largest', T, (t) => {
    assert.equal(cli.status, 0, cli.stderr + cli.stdout);
    // Two like channels: the same level and polarity, and no delay set without a timing reference.
    assert.match(cli.stdout, /The channels at position 1 \(no timing reference \(--reference or --timing\): no delay set\), set in the configuration:\n {2}channel 1: level -?\d+\.\d dB, gain -?0\.0 dB, polarity as the others/);
    const verified = [...cli.stdout.matchAll(/channel (\d): deviation from the target 20-20000 Hz \(1\/6 octave\): ([\d.]+) dB rms, largest ([\d.]+) dB \(predicted ([\d.]+) dB rms\)/g)];
    assert.equal(verified.length, 2, cli.stdout);
    t.diagnostic(cli.stdout.split('\n').filter((l) => /rms/.test(l)).join('\n'));
    for (const [, channel, rms, largest, predicted] of verified) {
      assert.ok(Number(rms) <= 0.5 && Number(largest) <= 1.5, `channel ${channel}: ${rms} dB rms, ${largest} dB largest`);
      // Predicted and measured are read alike: they agree.
      assert.ok(Math.abs(Number(rms) - Number(predicted)) <= 0.3, `channel ${channel}: ${rms} measured, ${predicted} predicted`);
    }
    assert.match(cli.stdout, /warning: one microphone position corrects that one seat only/);
    for (const name of ['correction-1.wav', 'correction-2.wav', 'peq-1.txt', 'peq-2.txt', 'brutefir.conf', 'measurement-1/measurement.json', 'verified-2/ir.wav']) {
      assert.ok(fs.existsSync(path.join(dir, name)), name);
    }
    // The same measurement, read back: the uncorrected room as sox renders it, to 0.05 dB.
    const m = qp.loadMeasurement(path.join(dir, 'measurement-1'));
    const room = magnitudeDb(truth, m.response.freqs);
    const offset = m.response.magnitudeDb[240] - room[240];
    assert.ok(worstIn(m.response.freqs, m.response.magnitudeDb.map((v, i) => v - room[i] - offset), 20, 20000) < 0.05);
  });

  it("the exported WAV, run by BruteFIR on the room's sox truth, meets the same bounds", T, (t) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-brutefir-'));
    try {
      const input = new Float32Array(truth.length + 96000);
      input.set(truth);
      fs.writeFileSync(path.join(work, 'in.raw'), Buffer.from(input.buffer));
      const config = qp.convolverConfig('brutefir', {
        sampleRate: 48000,
        channels: [{ name: '1', file: path.join(dir, 'correction-1.wav') }],
        input: { file: path.join(work, 'in.raw') },
        output: { file: path.join(work, 'out.raw') },
      });
      fs.writeFileSync(path.join(work, 'brutefir.conf'), config);
      execFileSync('brutefir', ['-nodefault', path.join(work, 'brutefir.conf')], { cwd: work, env: { ...process.env, HOME: work }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
      const b = fs.readFileSync(path.join(work, 'out.raw'));
      const corrected = Float64Array.from(new Float32Array(b.buffer, b.byteOffset, b.length / 4));
      const d = deviation(qp, freqs, magnitudeDb(corrected, freqs), FLAT(freqs), RANGE);
      t.diagnostic(`BruteFIR on the sox truth: ${d.rms.toFixed(3)} dB rms, ${d.largest.toFixed(3)} dB largest`);
      assert.ok(d.rms <= 0.5 && d.largest <= 1.5, `${d.rms.toFixed(3)} dB rms, ${d.largest.toFixed(3)} dB largest`);
      // The preamp in the file keeps a full-scale sine at any frequency at or below full scale.
      const fir = qp.readWav(path.join(dir, 'correction-1.wav')).channels[0];
      const fine = Float64Array.from({ length: 4000 }, (_, i) => 10 * 2400 ** (i / 3999));
      const peak = Math.max(...magnitudeDb(fir, fine));
      t.diagnostic(`a full-scale sine through correction-1.wav peaks at ${peak.toFixed(3)} dBFS`);
      assert.ok(peak <= 0 && peak > -0.5, `peak gain ${peak} dB`);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  it('the parametric EQ, read from its text, brings the room within 1 dB rms', T, (t) => {
    const text = fs.readFileSync(path.join(dir, 'peq-1.txt'), 'utf8');
    const lines = text.trim().split('\n');
    assert.match(lines[0], /^Preamp: -\d+\.\d dB$/);
    const filters = lines.slice(1).map((l) => {
      const m = /^Filter \d+: ON (PK|LSC|HSC) Fc ([\d.]+) Hz Gain (-?[\d.]+) dB Q ([\d.]+)$/.exec(l);
      assert.ok(m, l);
      return { kind: m[1], f0: Number(m[2]), gain: Number(m[3]), q: Number(m[4]) };
    });
    assert.ok(filters.length >= 3 && filters.length <= 10, `${filters.length} filters`);
    // The cookbook formulas, written out here.
    const biquadDb = ({ kind, f0, gain, q }, f) => {
      const A = 10 ** (gain / 40);
      const w0 = (2 * Math.PI * f0) / 48000;
      const alpha = Math.sin(w0) / (2 * q);
      const c = Math.cos(w0);
      let b;
      let a;
      if (kind === 'PK') {
        b = [1 + alpha * A, -2 * c, 1 - alpha * A];
        a = [1 + alpha / A, -2 * c, 1 - alpha / A];
      } else {
        const s = kind === 'LSC' ? 1 : -1;
        const r = 2 * Math.sqrt(A) * alpha;
        b = [A * (A + 1 - s * (A - 1) * c + r), s * 2 * A * (A - 1 - s * (A + 1) * c), A * (A + 1 - s * (A - 1) * c - r)];
        a = [A + 1 + s * (A - 1) * c + r, -s * 2 * (A - 1 + s * (A + 1) * c), A + 1 + s * (A - 1) * c - r];
      }
      const w = (2 * Math.PI * f) / 48000;
      const mag = (k) => Math.hypot(k[0] + k[1] * Math.cos(w) + k[2] * Math.cos(2 * w), k[1] * Math.sin(w) + k[2] * Math.sin(2 * w));
      return 20 * Math.log10(mag(b) / mag(a));
    };
    const room = magnitudeDb(truth, freqs);
    const corrected = room.map((v, i) => v + filters.reduce((sum, f) => sum + biquadDb(f, freqs[i]), 0));
    const d = deviation(qp, freqs, corrected, FLAT(freqs), RANGE);
    t.diagnostic(`${filters.length} parametric filters from their text on the sox truth: ${d.rms.toFixed(3)} dB rms, ${d.largest.toFixed(3)} dB largest`);
    assert.ok(d.rms <= 1.0, `${d.rms.toFixed(3)} dB rms`);
  });

  it('--from designs again from the saved measurements, without a device, into another folder or in place', T, () => {
    const again = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-again-'));
    const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-empty-'));
    try {
      // No sound server here: nothing is measured.
      const env = { ...process.env, PULSE_SERVER: 'unix:/nonexistent' };
      const r = spawnSync(process.execPath, [CLI, 'correct', '--from', dir, '--channels', '1,2', '--phase', 'linear', '--taps', '8192', '--dir', again], { encoding: 'utf8', env, timeout: 60000 });
      assert.equal(r.status, 0, r.stderr + r.stdout);
      assert.match(r.stdout, /from the measurements in .* \(1 position\)/);
      assert.match(r.stdout, /channel 1: from [\d.]+ dB rms .* to [\d.]+ dB rms predicted/);
      const fir = qp.readWav(path.join(again, 'correction-1.wav'));
      assert.equal(fir.channels[0].length, 8192);
      assert.ok(!fs.existsSync(path.join(again, 'measurement-1')));
      // In place: its filters are replaced, its measurements kept as they were.
      const before = fs.readFileSync(path.join(dir, 'measurement-1', 'measurement.json'));
      const inPlace = spawnSync(process.execPath, [CLI, 'correct', '--from', dir, '--channels', '1,2', '--taps', '4096'], { encoding: 'utf8', env, timeout: 60000 });
      assert.equal(inPlace.status, 0, inPlace.stderr + inPlace.stdout);
      assert.equal(qp.readWav(path.join(dir, 'correction-1.wav')).channels[0].length, 4096);
      assert.deepEqual(fs.readFileSync(path.join(dir, 'measurement-1', 'measurement.json')), before);
      const none = spawnSync(process.execPath, [CLI, 'correct', '--from', empty, '--channels', '1'], { encoding: 'utf8', env, timeout: 60000 });
      assert.equal(none.status, 1);
      assert.match(none.stderr, /holds no measurement of channel 1 \(measurement-1\/ or measurement-1-1\/, from an earlier run\)/);
      assert.deepEqual(fs.readdirSync(empty), []);
    } finally {
      fs.rmSync(again, { recursive: true, force: true });
      fs.rmSync(empty, { recursive: true, force: true });
    }
  });
});

describe('quorvex-profiler correct: positions and its folder', () => {
  useRig({ warmUp: false });

  it('asks before each microphone position and averages them', T, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-positions-'));
    try {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--positions', '2', '--duration', '1', '--taps', '4096', '--dir', dir, '--force'], {
        input: '\n\n',
        encoding: 'utf8',
        env: process.env,
        timeout: 120000,
      });
      assert.equal(r.status, 0, r.stderr + r.stdout);
      assert.equal((r.stderr.match(/Put the microphone at position \d of 2 and press Enter/g) || []).length, 2, r.stderr);
      for (const name of ['measurement-1-1', 'measurement-1-2', 'correction-1.wav', 'peq-1.txt', 'brutefir.conf']) assert.ok(fs.existsSync(path.join(dir, name)), name);
      // Designed again from some of the positions: those only, each of them there; only with --from.
      const other = path.join(os.tmpdir(), `quorvex-seats-${process.pid}`);
      try {
        const seats = [
          [['--seats', '2'], 0, /from the measurements in .* \(1 position\)/],
          [['--seats', '2,1'], 0, /\(2 positions\)/],
          [['--seats', '3'], 1, /holds no measurement of channel 1 at position 3/],
          [['--seats', '1,1'], 2, /--seats 1,1: a position twice/],
        ];
        for (const [args, status, said] of seats) {
          const d = spawnSync(process.execPath, [CLI, 'correct', '--from', dir, '--dir', other, '--force', '--channels', '1', '--taps', '4096', ...args], { encoding: 'utf8', timeout: 60000 });
          assert.equal(d.status, status, `${args}: ${d.stderr}`);
          assert.match(d.stdout + d.stderr, said);
        }
        const alone = spawnSync(process.execPath, [CLI, 'correct', '--seats', '1', '--channels', '1'], { encoding: 'utf8', timeout: 60000 });
        assert.equal(alone.status, 2);
        assert.match(alone.stderr, /--seats goes with --from/);
      } finally {
        fs.rmSync(other, { recursive: true, force: true });
      }
      // With nothing to answer, it stops instead of going on unasked.
      const silent = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--positions', '2', '--duration', '1', '--dir', dir, '--force'], { input: '', encoding: 'utf8', env: process.env, timeout: 60000 });
      assert.equal(silent.status, 1);
      assert.match(silent.stderr, /no answer on standard input: use --yes/);
      // The failed run replaced nothing: the earlier run is there as it was, whole.
      assert.deepEqual(fs.readdirSync(dir).sort(), ['brutefir.conf', 'correction-1.wav', 'measurement-1-1', 'measurement-1-2', 'peq-1.txt']);
      // --force replaces the earlier run whole: its other layout of measurements and its other engine's file go too.
      const again = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--positions', '1', '--duration', '1', '--taps', '4096', '--engine', 'camilladsp', '--dir', dir, '--force'], { encoding: 'utf8', env: process.env, timeout: 60000 });
      assert.equal(again.status, 0, again.stderr);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['camilladsp.yml', 'correction-1.wav', 'measurement-1', 'peq-1.txt']);
      // And in a folder of its own it leaves no folder behind.
      const fresh = path.join(dir, 'fresh');
      const failed = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--positions', '2', '--duration', '1', '--dir', fresh], { input: '', encoding: 'utf8', env: process.env, timeout: 60000 });
      assert.equal(failed.status, 1);
      assert.ok(!fs.existsSync(fresh), 'the failed run left its folder');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it("one input channel for two outputs on a loopback: the error says to give one for each, and the run leaves nothing, its first channel's measurement neither", T, () => {
    const dir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-failed-')), 'run');
    try {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1,2', '--positions', '1', '--duration', '1', '--taps', '4096', '--dir', dir], { encoding: 'utf8', env: process.env, timeout: 60000 });
      assert.equal(r.status, 1, r.stdout);
      assert.match(r.stderr, /inputChannel 1 recorded only digital silence; channel 2 recorded a signal: where each output channel comes back on an input channel of its own \(a loopback\), give one --channel for each \(--channel 1,2\)/);
      assert.ok(!fs.existsSync(dir), `left ${fs.existsSync(dir) && fs.readdirSync(dir)}`);
    } finally {
      fs.rmSync(path.dirname(dir), { recursive: true, force: true });
    }
  });

  it('with --reference each channel is measured against the loopback: its arrival, level and polarity printed, its delay in the configuration', T, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-reference-'));
    try {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1', '--reference', '2:2', '--positions', '1', '--duration', '1', '--taps', '4096', '--dir', dir, '--force'], { encoding: 'utf8', env: process.env, timeout: 60000 });
      assert.equal(r.status, 0, r.stderr + r.stdout);
      assert.match(r.stdout, /The channels at position 1 \(output 2 into input 2 as the timing reference\), set in the configuration:\n {2}channel 1: arrives -?\d+\.\d\d ms \(-?\d+\.\d\d m\), delay 0\.00 ms, level -?\d+\.\d dB, gain 0\.0 dB, polarity as the others \(confidence [01]\.\d\d\)/);
      // A loopback behind its own reference: no time between them.
      const arrival = Number(/channel 1: arrives (-?\d+\.\d\d) ms/.exec(r.stdout)[1]);
      assert.ok(Math.abs(arrival) < 0.05, `${arrival} ms`);
      assert.match(fs.readFileSync(path.join(dir, 'brutefir.conf'), 'utf8'), /^ {2}delay: 0;$/m);
      const refused = spawnSync(process.execPath, [CLI, 'correct', '--channels', '1,2', '--reference', '2:3'], { encoding: 'utf8', timeout: 30000 });
      assert.equal(refused.status, 2);
      assert.match(refused.stderr, /--reference 2:3: output 2 is one of the channels to correct/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a folder it cannot write is refused before anything plays', T, () => {
    const started = Date.now();
    const r = spawnSync(process.execPath, [CLI, 'correct', '--dir', '/proc/quorvex-correct'], { encoding: 'utf8', env: process.env, timeout: 60000 });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /cannot make the output folder \/proc\/quorvex-correct/);
    assert.doesNotMatch(r.stdout, /Correcting/);
    assert.ok(Date.now() - started < 10000);
    const usage = spawnSync(process.execPath, [CLI, 'correct', '--phase', 'zero'], { encoding: 'utf8', timeout: 30000 });
    assert.equal(usage.status, 2);
    assert.match(usage.stderr, /--phase zero: minimum, linear or mixed \(see correct --help\)/);
    // A folder the convolver's configuration could not name is refused before measuring, not after.
    const quoted = spawnSync(process.execPath, [CLI, 'correct', '--dir', path.join(os.tmpdir(), 'a"b')], { encoding: 'utf8', env: process.env, timeout: 30000 });
    assert.equal(quoted.status, 2);
    assert.match(quoted.stderr, /cannot hold one with quotes or line breaks/);
    assert.doesNotMatch(quoted.stdout, /Correcting/);
    assert.ok(!fs.existsSync(path.join(os.tmpdir(), 'a"b')));
  });
});
