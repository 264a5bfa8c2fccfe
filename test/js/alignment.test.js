'use strict';
// Channels aligned at the seat and a subwoofer with the mains, on a system
// whose truth is known: rooms.py builds it (two mains, the right one 3 dB
// down and wired in reverse, a subwoofer with its phase switch at 180
// degrees, three seats, one timing reference) and sums the subwoofer with
// the mains through the crossover with its own filters, apart from the package.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qp = require('../..');
const { PYTHON, haveNumpy } = require('../tools/rooms');

const T = { timeout: 120000 };
const ROOMS = path.join(__dirname, '..', 'tools', 'rooms.py');
const FS = 48000;

// The direct sound as measure() places it: the largest sample, between samples.
function latencyOf(ir) {
  let at = 0;
  for (let i = 1; i < ir.length; i++) if (Math.abs(ir[i]) > Math.abs(ir[at])) at = i;
  const [a, b, c] = [Math.abs(ir[at - 1]), Math.abs(ir[at]), Math.abs(ir[at + 1])];
  return at + (a - c) / (2 * (a - 2 * b + c));
}

describe('the system of speakers', { skip: !haveNumpy() && 'python3-numpy and python3-scipy are not installed' }, () => {
  let dir;
  let truth;
  const measured = (name, seat) => {
    const b = fs.readFileSync(truth.channels[name].files[seat]);
    const ir = new Float64Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
    return { ir, sampleRate: FS, latency: latencyOf(ir) };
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
    ]) {
      assert.throws(call, { message });
    }
    const controller = new AbortController();
    const job = qp.alignSubwoofer([m], [m], { signal: controller.signal });
    controller.abort();
    await assert.rejects(job, { name: 'AbortError' });
  });
});
