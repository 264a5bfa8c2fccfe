'use strict';
// Corrections judged on rooms whose truth is known (test/tools/rooms.py:
// modes, a floor bounce's null, a console's comb, a reverberant tail, five
// seats of one room): every exported filter, the taps and the parametric
// text read back with cookbook biquads written there, applied to the true
// impulse responses and scored by code that does not call the package;
// beside Debian's drc with its shipped configuration in the same run.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qp = require('../..');
const rooms = require('../tools/rooms');

const T = { timeout: 300000 };
const missing = rooms.haveNumpy() ? false : 'needs python3 with numpy and scipy';
const LIMITS = { maxBoostDb: 6, maxCutDb: 24 };

describe('corrections on rooms whose truth is known', { skip: missing }, () => {
  let dir;
  let room;
  const scored = (seats, filter) => rooms.summary(rooms.score(dir, seats, filter));
  const fir = async (seats, options, judged = seats) => {
    const c = await qp.designCorrection({ measurements: seats, ...options });
    return { c, s: scored(judged, { filter: rooms.writeTaps(dir, `f${Math.random()}`, c.fir), preampDb: c.preampDb }) };
  };
  const peq = async (seats, options, judged = seats) => {
    const eq = await qp.fitParametricEq({ measurements: seats, ...options });
    return { eq, s: scored(judged, { peq: qp.formatParametricEq(eq) }) };
  };
  const within = (s, limits, label) => {
    assert.ok(s.largestBoostDb <= limits.maxBoostDb + 0.1, `${label}: boosts ${s.largestBoostDb.toFixed(2)} dB`);
    assert.ok(s.largestCutDb >= -limits.maxCutDb - 0.1, `${label}: cuts ${s.largestCutDb.toFixed(2)} dB`);
    assert.ok(s.largestBoostOutsideDb <= 0.6, `${label}: boosts ${s.largestBoostOutsideDb.toFixed(2)} dB below the range`);
    assert.ok(s.switchedOnPeak <= 1.0, `${label}: a switched-on full-scale sine reaches ${s.switchedOnPeak.toFixed(4)}`);
  };

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qp-rooms-'));
    room = rooms.makeRooms(dir);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('a modal room: the 50 Hz mode rings out 40 dB down in 300 ms, every phase within its limits', T, async () => {
    const bare = scored(room.modal, {});
    assert.ok(bare.decay50Db > -25, `the room's own mode is ${bare.decay50Db.toFixed(1)} dB at 300 ms`);
    const results = {};
    for (const phase of ['minimum', 'linear', 'mixed']) {
      const { c, s } = await fir(room.modal, { phase });
      within(s, LIMITS, phase);
      assert.ok(s.rmsDb < bare.rmsDb / 2, `${phase}: ${s.rmsDb.toFixed(2)} dB rms against ${bare.rmsDb.toFixed(2)} uncorrected`);
      results[phase] = { c, s };
    }
    assert.ok(results.minimum.s.decay50Db <= -40, `the mode at 300 ms: ${results.minimum.s.decay50Db.toFixed(1)} dB`);
    // Minimum phase does not ring before the sound; mixed phase barely.
    assert.ok(results.minimum.s.preRingingDb < -120);
    assert.ok(results.mixed.s.preRingingDb < -40, `mixed phase pre-rings at ${results.mixed.s.preRingingDb.toFixed(1)} dB`);
    // A larger boost is taken where it is allowed, and still held.
    const { s: loose } = await fir(room.modal, { maxBoostDb: 12 });
    within(loose, { maxBoostDb: 12, maxCutDb: 24 }, 'maxBoostDb 12');
    assert.ok(loose.largestBoostDb > 9 && loose.rmsDb < results.minimum.s.rmsDb - 0.3);
  });

  it('a reverberant room: mixed phase is never worse than minimum, and the prediction is the truth read the same way', T, async () => {
    const bare = scored(room.reverberant, {});
    const minimum = await fir(room.reverberant, { phase: 'minimum' });
    const mixed = await fir(room.reverberant, { phase: 'mixed' });
    within(mixed.s, LIMITS, 'mixed');
    assert.ok(minimum.s.rmsDb < bare.rmsDb / 2);
    assert.ok(mixed.s.windowedRmsDb <= minimum.s.windowedRmsDb + 0.1, `mixed ${mixed.s.windowedRmsDb.toFixed(2)}, minimum ${minimum.s.windowedRmsDb.toFixed(2)}`);
    if (mixed.c.phase === 'minimum') assert.match(mixed.c.warnings.join('\n'), /phase 'mixed' would leave [\d.]+ dB rms from the target against [\d.]+ dB for minimum phase/);
    for (const { c, s } of [minimum, mixed]) {
      assert.ok(Math.abs(c.residualDb - s.windowedRmsDb) <= 0.3, `predicted ${c.residualDb.toFixed(2)}, true ${s.windowedRmsDb.toFixed(2)}`);
    }
    const fit = await peq(room.reverberant, { maxFilters: 30 });
    assert.ok(Math.abs(fit.eq.residualDb - fit.s.windowedRmsDb) <= 0.3, `parametric: predicted ${fit.eq.residualDb.toFixed(2)}, true ${fit.s.windowedRmsDb.toFixed(2)}`);
  });

  it('five seats: the design from all of them serves every seat better than one from a single seat', T, async () => {
    const bare = rooms.score(dir, room.seats, {}).seats;
    const all = await fir(room.seats, {});
    const one = await fir(room.seats.slice(0, 1), {}, room.seats);
    within(all.s, LIMITS, 'all seats');
    assert.ok(all.s.worstSeatRmsDb < one.s.worstSeatRmsDb, `worst seat ${all.s.worstSeatRmsDb.toFixed(2)} from all, ${one.s.worstSeatRmsDb.toFixed(2)} from one`);
    const each = rooms.score(dir, room.seats, { filter: rooms.writeTaps(dir, 'all', all.c.fir), preampDb: all.c.preampDb }).seats;
    each.forEach((seat, i) => assert.ok(seat.rmsDb < bare[i].rmsDb - 0.5, `seat ${i + 1}: ${seat.rmsDb.toFixed(2)} against ${bare[i].rmsDb.toFixed(2)}`));
    assert.equal(all.c.seats.length, 5);
  });

  it('cut only cuts and still corrects the peaks; the parametric fit holds its limits, stacks nothing and gives the same filters twice', T, async () => {
    const bare = scored(room.modal, {});
    const cut = await fir(room.modal, { maxBoostDb: 0 });
    assert.ok(cut.s.largestBoostDb <= 0.1, `cut only boosts ${cut.s.largestBoostDb.toFixed(2)} dB`);
    assert.ok(cut.s.rmsDb < bare.rmsDb - 1 && cut.s.decay50Db < bare.decay50Db - 10, `cut only: ${cut.s.rmsDb.toFixed(2)} dB rms, the mode ${cut.s.decay50Db.toFixed(1)} dB`);
    const cutEq = await peq(room.modal, { maxBoostDb: 0, maxFilters: 20 });
    assert.ok(cutEq.s.largestBoostDb <= 0.1 && cutEq.eq.filters.length > 5 && cutEq.s.rmsDb < bare.rmsDb - 1);

    for (const [name, seats] of [['modal', room.modal], ['seats', room.seats]]) {
      const { eq, s } = await peq(seats, { maxFilters: 30 });
      within(s, LIMITS, `${name}, 30 filters`);
      for (const a of eq.filters) {
        for (const b of eq.filters) {
          if (a !== b && a.type === b.type) assert.ok(Math.abs(Math.log2(a.freq / b.freq)) >= 1 / 12 - 1e-3, `${name}: ${a.type} at ${a.freq} and ${b.freq} Hz`);
        }
        if (a.type !== 'peaking') assert.ok(a.gainDb <= 0, `${name}: a ${a.type} boosts ${a.gainDb} dB`);
      }
      const again = await qp.fitParametricEq({ measurements: seats, maxFilters: 30 });
      assert.deepEqual(again.filters, eq.filters);
    }
  });

  it("beside drc's shipped configuration: better where the seats disagree and in the reverberant room", { ...T, skip: rooms.haveDrc() ? false : 'needs drc' }, async () => {
    const ours = (await fir(room.reverberant, {})).s;
    const drc = scored(room.reverberant, { filter: rooms.writeTaps(dir, 'drc', rooms.drcFilter(dir, room.reverberant[0]).taps), normalize: true });
    assert.ok(ours.rmsDb < drc.rmsDb, `reverberant: ours ${ours.rmsDb.toFixed(2)}, drc ${drc.rmsDb.toFixed(2)}`);
    const seats = (await fir(room.seats, {})).s;
    const drcSeats = scored(room.seats, { filter: rooms.writeTaps(dir, 'drc-seats', rooms.drcFilter(dir, room.seats[0]).taps), normalize: true });
    assert.ok(seats.worstSeatRmsDb < drcSeats.worstSeatRmsDb, `worst seat: ours ${seats.worstSeatRmsDb.toFixed(2)}, drc ${drcSeats.worstSeatRmsDb.toFixed(2)}`);
  });
});
