'use strict';
// Corrections on rooms whose truth is known (test/tools/rooms.py: a modal
// room, a reverberant one, five seats of one room), ours beside Debian's drc
// in the same run: each filter applied to the true impulse responses and
// scored by rooms.py, which does not call the package. Prints one markdown
// table per room and the run times.
//
//   node bench/rooms.js [drc configurations, default normal,erb,strong]
//
// Needs /usr/bin/python3 with numpy and scipy (or $PYTHON) and drc.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qp = require('..');
const rooms = require('../test/tools/rooms');

const configs = (process.argv[2] || 'normal,erb,strong').split(',');

const fmt = (v, digits = 2) => (v === null || v === undefined ? '–' : v.toFixed(digits));

async function timed(fn) {
  const start = process.hrtime.bigint();
  const value = await fn();
  return { value, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

async function main() {
  if (!rooms.haveNumpy() || !rooms.haveDrc()) {
    console.error('needs python3 with numpy and scipy, and drc (apt install python3-numpy python3-scipy drc)');
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qp-rooms-'));
  try {
    const all = rooms.makeRooms(dir);
    for (const [name, seats] of Object.entries(all)) {
      const rows = [];
      const add = (label, s, extra = {}) => rows.push({ label, ...rooms.summary(s), ...extra });
      add('uncorrected', rooms.score(dir, seats, {}));
      const inputs = seats.length > 1 ? [['all seats', seats], ['seat 1', seats.slice(0, 1)]] : [['', seats]];
      for (const [from, measurements] of inputs) {
        const suffix = from ? ` (${from})` : '';
        // A prediction is for the seats it was designed from.
        const predicted = (result) => (measurements === seats ? rooms.mean(result.seats.map((x) => x.residualDb)) : undefined);
        for (const phase of ['minimum', 'linear', 'mixed']) {
          const { value: c, seconds } = await timed(() => qp.designCorrection({ measurements, phase }));
          const file = rooms.writeTaps(dir, `${name}-${phase}`, c.fir);
          add(`FIR ${c.phase}${c.phase === phase ? '' : ` (asked ${phase})`}${suffix}`, rooms.score(dir, seats, { filter: file, preampDb: c.preampDb }), {
            predictedDb: predicted(c),
            seconds,
          });
        }
        if (name === 'modal') {
          // Like for like with drc, whose configurations boost past 6 dB.
          const { value: c, seconds } = await timed(() => qp.designCorrection({ measurements, maxBoostDb: 12 }));
          const file = rooms.writeTaps(dir, `${name}-boost`, c.fir);
          add('FIR minimum, maxBoostDb 12', rooms.score(dir, seats, { filter: file, preampDb: c.preampDb }), { predictedDb: predicted(c), seconds });
        }
        for (const maxFilters of [10, 30]) {
          const { value: eq, seconds } = await timed(() => qp.fitParametricEq({ measurements, maxFilters }));
          add(`${maxFilters} parametric${suffix}`, rooms.score(dir, seats, { peq: qp.formatParametricEq(eq) }), { predictedDb: predicted(eq), seconds });
        }
      }
      for (const config of configs) {
        const { taps, seconds } = rooms.drcFilter(dir, seats[0], config);
        const file = rooms.writeTaps(dir, `${name}-drc-${config}`, taps);
        add(`drc ${config}${seats.length > 1 ? ' (seat 1)' : ''}`, rooms.score(dir, seats, { filter: file, normalize: true }), { seconds });
      }
      console.log(`\n### ${name}${seats.length > 1 ? `: judged at each of ${seats.length} seats` : ''}\n`);
      console.log('| design | rms dB | largest dB | worst seat rms | 50 Hz at 300 ms dB | pre-ringing dB | boost / cut dB | boost below dB | switched-on peak | predicted rms | its truth | time s |');
      console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
      for (const r of rows) {
        console.log(
          `| ${r.label} | ${fmt(r.rmsDb)} | ${fmt(r.largestDb, 1)} | ${fmt(r.worstSeatRmsDb)} | ${fmt(r.decay50Db, 1)} | ${r.preRingingDb < -200 ? 'none' : fmt(r.preRingingDb, 0)} | ` +
            `+${fmt(r.largestBoostDb, 1)} / ${fmt(r.largestCutDb, 1)} | ${fmt(r.largestBoostOutsideDb, 1)} | ${fmt(r.switchedOnPeak, 3)} | ${fmt(r.predictedDb)} | ${fmt(r.windowedRmsDb)} | ${fmt(r.seconds, 2)} |`,
        );
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
