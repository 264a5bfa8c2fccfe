'use strict';
// Channels aligned at the seat and a subwoofer with the mains, on a system
// whose truth is known: rooms.py builds it (two mains, the right one 3 dB
// down and wired in reverse, a subwoofer with its phase switch at 180
// degrees, three seats, one timing reference) and sums the subwoofer with
// the mains through the crossover with its own filters, apart from the
// package; and plays what `correct --sub` exports through the true
// responses. Two subwoofers in one room: their spread from seat to seat.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qp = require('../..');
const { PYTHON, haveNumpy } = require('../tools/rooms');
const { directSoundAt } = require('./fixtures/signals');

const T = { timeout: 120000 };
const ROOMS = path.join(__dirname, '..', 'tools', 'rooms.py');
const FS = 48000;

describe('the system of speakers', { skip: !haveNumpy() && 'python3-numpy and python3-scipy are not installed' }, () => {
  let dir;
  let truth;
  const measured = (name, seat) => {
    const b = fs.readFileSync(truth.channels[name].files[seat]);
    const ir = new Float64Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
    return { ir, sampleRate: FS, latency: directSoundAt(ir) };
  };
  const sum = (delayMs, inverted) => {
    const spec = path.join(dir, `sum-${Math.random().toString(36).slice(2)}.json`);
    fs.writeFileSync(spec, JSON.stringify({ mains: truth.channels.L.files, subs: truth.channels.sub.files, crossoverHz: 80, slope: 24, delayMs, inverted }));
    return JSON.parse(execFileSync(PYTHON, [ROOMS, 'sum', spec], { encoding: 'utf8' }));
  };

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-system-'));
    truth = JSON.parse(execFileSync(PYTHON, [ROOMS, 'system', dir], { encoding: 'utf8' }));
  });
  after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

  it('alignChannels: each seat gives the delays within a sample, the levels within 0.1 dB and the polarity', T, async (t) => {
    for (const seat of [0, 1, 2]) {
      const a = await qp.alignChannels([measured('L', seat), measured('R', seat)]);
      const [L, R] = ['L', 'R'].map((n) => truth.channels[n]);
      const latest = Math.max(L.arrivalMs[seat], R.arrivalMs[seat]);
      const quietest = Math.min(L.levelDb[seat], R.levelDb[seat]);
      t.diagnostic(`seat ${seat + 1}: ${a.channels.map((c) => `${c.delayMs.toFixed(3)} ms ${c.gainDb.toFixed(2)} dB${c.inverted ? ' inverted' : ''} (${c.polarityConfidence.toFixed(2)})`).join(', ')}`);
      [L, R].forEach((ch, k) => {
        const c = a.channels[k];
        assert.ok(Math.abs(c.delayMs - (latest - ch.arrivalMs[seat])) <= 1000 / FS, `seat ${seat + 1} channel ${k + 1}: delay ${c.delayMs} ms, true ${latest - ch.arrivalMs[seat]}`);
        assert.ok(Math.abs(c.gainDb - (quietest - ch.levelDb[seat])) <= 0.1, `seat ${seat + 1} channel ${k + 1}: gain ${c.gainDb} dB`);
        assert.ok(Math.abs(c.levelDb - ch.levelDb[seat]) <= 0.1, `seat ${seat + 1} channel ${k + 1}: level ${c.levelDb} dB, true ${ch.levelDb[seat]}`);
        assert.equal(c.inverted, ch.inverted, `seat ${seat + 1} channel ${k + 1}`);
        assert.ok(Math.abs(c.distanceM - (c.arrivalMs / 1000) * 343) < 1e-9);
      });
    }
  });

  it('alignSubwoofer: the sum at the crossover within 1.5 dB of the two in phase over the seats, where distance alone leaves a dip of 6 dB', T, async (t) => {
    const seats = [0, 1, 2];
    const s = await qp.alignSubwoofer(seats.map((k) => measured('L', k)), seats.map((k) => measured('sub', k)), { crossoverHz: 80, slope: 24 });
    const chosen = sum(s.delayMs, s.inverted);
    const c = truth.channels;
    const distance = c.L.arrivalMs.reduce((acc, v, i) => acc + (v - c.sub.arrivalMs[i]) / seats.length, 0);
    const naive = sum(distance, false);
    t.diagnostic(`chosen ${s.delayMs.toFixed(2)} ms${s.inverted ? ', inverted' : ''}: largest dip ${chosen.largestDipDb.toFixed(2)} dB (predicted ${s.dipDb.toFixed(2)}); distance alone ${distance.toFixed(2)} ms: ${naive.largestDipDb.toFixed(2)} dB`);
    assert.equal(s.inverted, true, 'the phase switch at 180 degrees is undone');
    assert.ok(chosen.largestDipDb <= 1.5, `dip ${chosen.largestDipDb} dB`);
    assert.ok(naive.largestDipDb >= 6, `the system is built so that distance alone fails: ${naive.largestDipDb} dB`);
    // Its own prediction reads as the truth does.
    assert.ok(Math.abs(s.dipDb - chosen.largestDipDb) <= 0.1, `predicted ${s.dipDb}, true ${chosen.largestDipDb}`);
    assert.equal(s.predicted.freqs.length, s.predicted.magnitudeDb.length);
  });

  it('a crossover\'s half in a designed filter: the filter is the correction times the Linkwitz-Riley half, within 0.05 dB down to 40 dB below', T, async (t) => {
    const speakers = { lowpass: [0, 1, 2].map((k) => measured('sub', k)), highpass: [0, 1, 2].map((k) => measured('L', k)) };
    const plain = {};
    for (const [type, m] of Object.entries(speakers)) plain[type] = await qp.designCorrection({ measurements: m, taps: 16384 });
    const freqs = Float64Array.from({ length: 97 }, (_, i) => 20 * 2 ** (i / 24));
    const dtft = (h) => freqs.map((f) => {
      let re = 0;
      let im = 0;
      for (let n = 0; n < h.length; n++) {
        re += h[n] * Math.cos((2 * Math.PI * f * n) / FS);
        im -= h[n] * Math.sin((2 * Math.PI * f * n) / FS);
      }
      return 10 * Math.log10(re * re + im * im);
    });
    for (const [type, slope] of [['lowpass', 24], ['highpass', 48], ['lowpass', 12], ['highpass', 24]]) {
      const base = dtft(plain[type].fir);
      const d = await qp.designCorrection({ measurements: speakers[type], taps: 16384, crossover: { type, hz: 80, slope } });
      const got = dtft(d.fir);
      // |LR| = 1 / (1 + x^(2N)), x = f / fc for the low-pass, fc / f for the high-pass.
      let worst = 0;
      freqs.forEach((f, i) => {
        const x = type === 'lowpass' ? f / 80 : 80 / f;
        const half = -20 * Math.log10(1 + x ** (2 * (slope / 12)));
        if (half > -40) worst = Math.max(worst, Math.abs(got[i] - base[i] - half));
      });
      t.diagnostic(`${type} ${slope} dB an octave: worst ${worst.toFixed(4)} dB from the correction times the half; residual ${d.residualDb.toFixed(2)} dB (without ${plain[type].residualDb.toFixed(2)})`);
      assert.ok(worst <= 0.05, `${type} ${slope}: ${worst} dB`);
      assert.ok(!d.warnings.some((w) => /cut short/.test(w)), d.warnings.join('\n'));
      // Judged where the half passes: the subwoofer's read below its crossover only.
      if (type === 'highpass') assert.ok(d.residualDb < plain[type].residualDb + 0.5, `${type} ${slope}: residual ${d.residualDb} dB`);
      else assert.ok(d.residualDb < 3, `${type} ${slope}: residual ${d.residualDb} dB`);
    }
  });

  it('a crossover\'s half longer than the filter is warned of, naming how far it strays', T, async () => {
    const d = await qp.designCorrection({ measurements: [measured('L', 0)], taps: 1024, crossover: { type: 'highpass', hz: 40, slope: 48 } });
    assert.ok(d.warnings.some((w) => /^the crossover's half is cut short by the filter's length: it is up to \d+\.\d\d dB from its own response at \d+ Hz; more taps keep it$/.test(w)), d.warnings.join('\n'));
  });

  it('alignSubwoofers: two subwoofers\' seat-to-seat spread below the naive setting\'s and the one before, as numpy reads the true responses', T, async (t) => {
    const room = JSON.parse(execFileSync(PYTHON, [ROOMS, 'subs', dir], { encoding: 'utf8' }));
    const load = (file) => {
      const b = fs.readFileSync(file);
      const ir = new Float64Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
      return { ir, sampleRate: FS, latency: directSoundAt(ir) };
    };
    const subs = room.subs.map((s) => s.files.map(load));
    const band = [20, 120];
    const r = await qp.alignSubwoofers(subs, { band });
    const spread = (delayMs, gainDb, inverted) => {
      const spec = path.join(dir, `spread-${Math.random().toString(36).slice(2)}.json`);
      fs.writeFileSync(spec, JSON.stringify({ files: room.subs.map((s) => s.files), band, delayMs, gainDb, inverted }));
      return JSON.parse(execFileSync(PYTHON, [ROOMS, 'spread', spec], { encoding: 'utf8' })).spreadDb;
    };
    const after = spread(r.subwoofers.map((s) => s.delayMs), r.subwoofers.map((s) => s.gainDb), r.subwoofers.map((s) => s.inverted));
    const before = spread([0, 0], [0, 0], [false, false]);
    const arrivals = room.subs.map((s) => s.arrivalMs);
    const lead = arrivals[0].reduce((acc, v, i) => acc + (v - arrivals[1][i]) / arrivals[0].length, 0);
    const naive = spread(lead > 0 ? [0, lead] : [-lead, 0], [0, 0], [false, false]);
    t.diagnostic(`settings ${JSON.stringify(r.subwoofers)}; spread (numpy) before ${before.toFixed(2)} dB, naive ${naive.toFixed(2)} dB, after ${after.toFixed(2)} dB; the package's own ${r.spreadDb.before.toFixed(2)}, ${r.spreadDb.naive.toFixed(2)}, ${r.spreadDb.after.toFixed(2)}`);
    assert.ok(after <= before - 0.3 && after <= naive - 0.2, `after ${after}, before ${before}, naive ${naive}`);
    for (const [own, truthDb] of [[r.spreadDb.after, after], [r.spreadDb.before, before], [r.spreadDb.naive, naive]]) assert.ok(Math.abs(own - truthDb) <= 0.1, `the package reads ${own} dB, numpy ${truthDb}`);
    assert.equal(Math.min(...r.subwoofers.map((s) => s.delayMs)), 0);
    assert.equal(Math.max(...r.subwoofers.map((s) => s.gainDb)), 0);
    // The sum at each seat is the subwoofers as set: one subwoofer for the design.
    assert.equal(r.combined.length, 5);
    const alone = await qp.roomResponse({ measurements: r.combined, range: band, windowCycles: 0 });
    assert.ok(Number.isFinite(alone.residualDb));
  });

  it('correct --sub: what it exports for the left speaker and the subwoofer adds up about the crossover at every seat, as numpy plays it, where their arrivals alone leave a dip', T, async (t) => {
    const folder = path.join(dir, 'from');
    const names = { L: 1, R: 2, sub: 3 };
    for (const [name, channel] of Object.entries(names)) {
      for (const seat of [0, 1, 2]) qp.saveMeasurement(path.join(folder, `measurement-${channel}-${seat + 1}`), { ...measured(name, seat), warnings: [] });
    }
    const cli = require('../../demo/cli');
    const correct = require('../../demo/correct');
    const opts = correct.parse(['--from', folder, '--channels', '1,2', '--sub', '3', '--reference', '4:2', '--taps', '16384'], cli);
    const log = console.log;
    const lines = [];
    console.log = (line = '') => lines.push(line);
    let result;
    try {
      result = await correct.run(qp, opts, cli, new AbortController().signal);
    } finally {
      console.log = log;
    }
    const byChannel = new Map(result.designs.map((d) => [d.channel, d]));
    const taps = (c) => {
      const file = path.join(dir, `taps-${c}.f64`);
      fs.writeFileSync(file, Buffer.from(qp.readWav(path.join(folder, `correction-${c}.wav`)).channels[0].buffer));
      return file;
    };
    const play = (subSetting) => {
      const spec = path.join(dir, `played-${Math.random().toString(36).slice(2)}.json`);
      const channels = [{ taps: taps(1), ...byChannel.get(1).setting }, { taps: taps(3), ...subSetting }];
      fs.writeFileSync(spec, JSON.stringify({ crossoverHz: 80, seats: [0, 1, 2].map((k) => [truth.channels.L.files[k], truth.channels.sub.files[k]]), channels }));
      return JSON.parse(execFileSync(PYTHON, [ROOMS, 'played', spec], { encoding: 'utf8' })).seats;
    };
    const chosen = play(byChannel.get(3).setting);
    const { sum } = result.subwoofer;
    const naive = play({ ...byChannel.get(3).setting, delayMs: byChannel.get(1).setting.delayMs + sum.naive.delayMs, inverted: false });
    t.diagnostic(lines.filter((l) => /subwoofer|crossover/.test(l)).join('\n'));
    t.diagnostic(`largest dip per seat: chosen ${chosen.map((s) => s.largestDipDb.toFixed(2)).join(', ')} dB; arrivals alone ${naive.map((s) => s.largestDipDb.toFixed(2)).join(', ')} dB; deviation from flat, chosen ${chosen.map((s) => s.largestDeviationDb.toFixed(2)).join(', ')} dB`);
    // Chosen over the seats together: their mean within 1 dB of the two in phase, none beyond 2 dB.
    const dips = chosen.map((s) => s.largestDipDb);
    assert.ok(dips.reduce((a, b) => a + b, 0) / dips.length <= 1 && Math.max(...dips) <= 2, `dips ${dips} dB`);
    assert.ok(Math.max(...naive.map((s) => s.largestDipDb)) >= 6, 'the system is built so that distance alone fails');
    assert.equal(byChannel.get(3).setting.inverted, true, 'the phase switch at 180 degrees is undone');
    // The configuration carries it: one entry per channel, delays added, none taken.
    const conf = fs.readFileSync(path.join(folder, 'brutefir.conf'), 'utf8');
    assert.equal((conf.match(/^filter "/gm) || []).length, 3, conf);
    assert.ok(result.designs.every((d) => d.setting.delayMs >= 0));
  });

  it('refuse what they cannot align, naming it', T, async () => {
    const m = measured('L', 0);
    for (const [call, message] of [
      [() => qp.alignChannels([]), /^measurements must be a non-empty array/],
      [() => qp.alignChannels([m, { ...m, sampleRate: 44100 }]), /^measurements\[1\] is at another sample rate than measurements\[0\]/],
      [() => qp.alignChannels([m], { band: [2000, 500] }), /^band must be \[low, high\]/],
      [() => qp.alignChannels([m], { window: 3 }), /^window is not an option of alignChannels\(\)/],
      [() => qp.alignSubwoofer([m], [m, m]), /^mains and subs must hold the same seats/],
      [() => qp.alignSubwoofer([m], [m], { slope: 18 }), /^slope must be 12, 24 or 48/],
      [() => qp.alignSubwoofer([m], [m], { crossoverHz: 5 }), /^crossoverHz must be from 20 to 500 Hz/],
      [() => qp.alignSubwoofer([m], [m], { mainsFilter: [1] }), /^mainsFilter and subsFilter go together/],
      [() => qp.alignSubwoofer([m], [m], { mainsFilter: [1], subsFilter: [NaN] }), /^mainsFilter and subsFilter must hold finite numbers/],
      [() => qp.alignSubwoofer([m], [m], { mainsFilter: [1], subsFilter: [0, 0] }), /^mainsFilter and subsFilter must not be all zeros/],
      [() => qp.alignSubwoofers([[m]]), /^subs must be an array of 2 to 8 subwoofers/],
      [() => qp.alignSubwoofers(Array.from({ length: 9 }, () => [m])), /^subs must hold 2 to 8 subwoofers/],
      [() => qp.alignSubwoofers([[m], [m, m]]), /^subs must hold every subwoofer at the same seats/],
      [() => qp.alignSubwoofers([[m], [m]], { band: [20, 25] }), /^band must be \[low, high\] in Hz from 10 to 500/],
      [() => qp.alignSubwoofers([[m], [m]], { maxDelayMs: 80 }), /^maxDelayMs must be from 0 to 50/],
      [() => qp.designCorrection({ measurements: [m], crossover: { type: 'bandpass', hz: 80 } }), /^crossover.type must be 'highpass' or 'lowpass'/],
      [() => qp.designCorrection({ measurements: [m], crossover: { type: 'lowpass', hz: 10 } }), /^crossover.hz must be from 20 to 500 Hz/],
      [() => qp.designCorrection({ measurements: [m], crossover: { type: 'lowpass', hz: 80, slope: 36 } }), /^crossover.slope must be 12, 24 or 48/],
    ]) {
      assert.throws(call, { message });
    }
    const controller = new AbortController();
    const job = qp.alignSubwoofer([m], [m], { signal: controller.signal });
    controller.abort();
    await assert.rejects(job, { name: 'AbortError' });
  });
});
