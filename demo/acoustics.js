'use strict';
// The tool's room-acoustics output: the table it prints, acoustics.csv and
// the picture of the decay curves, all from one roomAcoustics() result.

const { timePlot } = require('./svg');

const COLOURS = ['#7a1fa2', '#1f5ab4', '#1a9bb4', '#28963c', '#9aa31f', '#dc6e14', '#c8283c', '#6d4c41'];

const name = (b) => (b.centerHz === null ? 'all' : b.centerHz >= 1000 ? `${b.centerHz / 1000}k` : String(b.centerHz));

// A figure with its width and precision; in brackets where the decay's range
// above the noise is short of what it needs, '-' where there is none.
function cell(value, digits, width, valid = true) {
  if (value === null || value === undefined) return '-'.padStart(width);
  const text = Number.isFinite(value) ? value.toFixed(digits) : value > 0 ? 'inf' : '-inf';
  return (valid ? text : `(${text})`).padStart(width);
}

function acousticsTable(result) {
  const lines = [
    ' band    EDT s   T20 s   T30 s  C50 dB  C80 dB    D50   Ts ms  INR dB',
  ];
  for (const b of [...result.bands, result.broadband]) {
    lines.push(
      [
        name(b).padStart(5),
        cell(b.edt, 2, 8, b.valid.edt),
        cell(b.t20, 2, 7, b.valid.t20),
        cell(b.t30, 2, 7, b.valid.t30),
        cell(b.c50, 1, 7),
        cell(b.c80, 1, 7),
        cell(b.d50, 2, 6),
        cell(b.ts === null ? null : b.ts * 1000, 0, 7),
        cell(b.inrDb, 0, 7),
      ].join(' '),
    );
  }
  const bracketed = [...result.bands, result.broadband].some((b) => ['edt', 't20', 't30'].some((k) => b[k] !== null && b[k] !== undefined && !b.valid[k]));
  if (bracketed) lines.push('(a figure in brackets is not valid: it lacks the range it needs above the noise, EDT 20 dB, T20 35 dB, T30 45 dB, the decay at its range\'s end is not 10 dB over the noise, it turns on where its range ends, or times its band\'s width it is below 16, so the band filter\'s own decay is in it)');
  if (result.decays === false) lines.push('(no decay to read: a loopback or an electrical path, not a room; no figure is given)');
  return lines;
}

function acousticsCsv(result) {
  const header = ['band_hz', 'edt_s', 'edt_r', 't20_s', 't20_r', 't30_s', 't30_r', 'c50_db', 'c80_db', 'd50', 'ts_s', 'inr_db', 'truncation_s', 'edt_valid', 't20_valid', 't30_valid'];
  const value = (v) => (v === null || !Number.isFinite(v) ? '' : String(Number(v.toPrecision(8))));
  const rows = [...result.bands, result.broadband].map((b) =>
    [
      b.centerHz === null ? 'broadband' : String(b.centerHz),
      ...[b.edt, b.edtR, b.t20, b.t20R, b.t30, b.t30R, b.c50, b.c80, b.d50, b.ts, b.inrDb, b.truncationSec].map(value),
      String(b.valid.edt),
      String(b.valid.t20),
      String(b.valid.t30),
    ].join(','),
  );
  return `${[header.join(','), ...rows].join('\n')}\n`;
}

// The decay curves of the octave bands (of every second third-octave band),
// down to -70 dB, over the longest truncation time.
function decayPlot(result, title) {
  const bands = result.bands.length > 12 ? result.bands.filter((_, i) => i % 3 === 1) : result.bands;
  const shown = bands.filter((b) => b.decay.times.length > 1);
  // Out to where the slowest band leaves the plot.
  const leaves = (b) => {
    const i = b.decay.levelsDb.findIndex((v) => v < -70);
    return b.decay.times[i < 0 ? b.decay.times.length - 1 : i];
  };
  const tMax = Math.max(0.05, ...shown.map(leaves)) * 1.05;
  return timePlot({
    title,
    yLabel: 'energy decay (dB)',
    yMin: -70,
    yMax: 0,
    yStep: 10,
    tMax,
    curves: shown.map((b, i) => ({ times: b.decay.times, values: b.decay.levelsDb, color: COLOURS[i % COLOURS.length], width: 2, label: `${name(b)} Hz` })),
  });
}

module.exports = { acousticsTable, acousticsCsv, decayPlot };
