'use strict';
// `quorvex-profiler report`: every measurement folder given, overlaid in one
// self-contained HTML page. The plots are uPlot (inlined from the npm package:
// 50 kB, no dependencies, canvas drawing that stays fast with 10^5 points,
// log axes, cursor and zoom built in, maintained); the data are read from
// the files the tool wrote and embedded, so the page opens from disk with no
// network.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { fft, filterResponse } = require('./analysis');

const SMOOTHINGS = [0, 3, 6, 12, 24]; // 1/N octave; 0 = none
const IR_BEFORE_SEC = 0.01; // of the impulse response shown before the direct sound
const IR_AFTER_SEC = 1.0; // and after it
const COLOURS = ['#1f5ab4', '#dc6e14', '#28963c', '#a03cb4', '#c8283c', '#1a9bb4', '#6d4c41', '#9aa31f'];

// A CSV file the tool wrote: its header's columns, each a list of numbers
// (null where empty). A file that is not one is an error naming it.
function readCsv(file, needed) {
  const [header, ...rows] = fs.readFileSync(file, 'utf8').trim().split(/\r?\n/);
  const names = header.split(',');
  const columns = Object.fromEntries(names.map((n) => [n, []]));
  for (const n of needed) if (!Object.hasOwn(columns, n)) throw new Error(`${file} is not a file of the tool: it has no column ${n}`);
  rows.forEach((row, r) => {
    const cells = row.split(',');
    if (cells.length !== names.length) throw new Error(`${file}: line ${r + 2} has ${cells.length} cells where the header has ${names.length}`);
    cells.forEach((v, i) => {
      const x = v === '' ? null : Number(v);
      if (x !== null && Number.isNaN(x) && v !== 'NaN') throw new Error(`${file}: line ${r + 2} holds ${JSON.stringify(v.slice(0, 20))}, not a number`);
      columns[names[i]].push(x);
    });
  });
  return columns;
}

const round = (v, digits) => (v === null || !Number.isFinite(v) ? null : Number(v.toFixed(digits)));
const float32Base64 = (values) => Buffer.from(Float32Array.from(values).buffer).toString('base64');

// Group delay in ms from the phase on the log grid: -dphi/domega, the phase unwrapped.
function groupDelayMs(freqs, phaseDeg) {
  const phi = [];
  let offset = 0;
  phaseDeg.forEach((p, i) => {
    if (i > 0) {
      const step = p + offset - phi[i - 1];
      offset -= 360 * Math.round(step / 360);
    }
    phi.push(p + offset);
  });
  return freqs.map((_, i) => {
    const a = Math.max(0, i - 1);
    const b = Math.min(freqs.length - 1, i + 1);
    return (-(phi[b] - phi[a]) / 360 / (freqs[b] - freqs[a])) * 1000;
  });
}

// Whether a folder, which may be a stranger's, holds `file` as a plain file:
// a link (which may point anywhere, into the page), a FIFO or a device (which
// would hold the read for ever) is refused, naming it.
const FILE_LIMIT = 256 << 20;
function holds(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    return false;
  }
  if (!st.isFile()) throw new Error(`${file} is ${st.isSymbolicLink() ? 'a link' : 'not a file'}: the report reads only plain files`);
  if (st.size > FILE_LIMIT) throw new Error(`${file} is larger than any file the tool writes`);
  return true;
}

// What a folder holds, in one shape: the measurement's files (response.csv
// and its neighbours, as a measurement writes them) or a measurement saved
// whole (measurement.json and ir.wav, as `correct` and the app save them).
function readFolder(qp, dir) {
  const file = (name) => path.join(dir, name);
  if (holds(file('response.csv'))) {
    const r = readCsv(file('response.csv'), ['frequency_hz', 'magnitude_db', 'phase_deg']);
    const folder = { freqs: r.frequency_hz, magnitudeDb: r.magnitude_db.map((v) => (v === null ? NaN : v)), phaseDeg: r.phase_deg };
    if (r.correction_db && r.correction_db.some((v) => v !== null)) folder.correctionDb = r.correction_db;
    if (holds(file('distortion.csv'))) {
      const d = readCsv(file('distortion.csv'), ['frequency_hz', 'h2_db', 'h3_db', 'h4_db', 'h5_db', 'thd_percent']);
      folder.distortion = { freqs: d.frequency_hz, harmonicsDb: ['h2_db', 'h3_db', 'h4_db', 'h5_db'].map((k) => d[k]), thdPercent: d.thd_percent };
    }
    if (holds(file('impulse-response.wav'))) {
      // readWav refuses a file larger than any impulse response before reading it.
      const wav = qp.readWav(file('impulse-response.wav'));
      folder.ir = wav.channels[0];
      folder.sampleRate = wav.sampleRate;
      folder.acoustics = holds(file('acoustics.csv'));
    }
    return folder;
  }
  if (holds(file('measurement.json'))) {
    if (!holds(file('ir.wav'))) throw new Error(`${dir} holds measurement.json without its ir.wav`);
    const m = qp.loadMeasurement(dir);
    const { freqs, magnitudeDb, phaseDeg } = m.response;
    return { freqs, magnitudeDb, phaseDeg, distortion: m.distortion, ir: m.ir, sampleRate: m.sampleRate, acoustics: true };
  }
  throw new Error(`${dir} holds no measurement (no response.csv, no measurement.json, no measurement folders of correct or the app)`);
}

// One folder's data for the page; `qp` gives smooth() and roomAcoustics().
// `also` may name the correction filter that plays it (a WAV file) and the
// folder of its verification, as a correction's folder holds them.
async function readMeasurement(qp, dir, index, also = {}) {
  const held = readFolder(qp, dir);
  const freqs = Float64Array.from(held.freqs);
  const raw = Float64Array.from(held.magnitudeDb, (v) => (v === null ? NaN : v));
  const out = { name: path.basename(path.resolve(dir)), dir: path.resolve(dir), colour: COLOURS[index % COLOURS.length] };
  out.freqs = Array.from(freqs, (f) => round(f, 4));
  out.magnitude = {};
  for (const n of SMOOTHINGS) out.magnitude[n] = Array.from(n === 0 ? raw : qp.smooth(freqs, raw, 1 / n), (v) => round(v, 4));
  out.phase = Array.from(held.phaseDeg, (v) => round(v, 3));
  out.groupDelay = groupDelayMs(Array.from(held.freqs), Array.from(held.phaseDeg)).map((v) => round(v, 4));
  let correction = held.correctionDb;
  if (also.correction) {
    const wav = qp.readWav(also.correction);
    correction = Array.from(filterResponse(wav.channels[0], wav.sampleRate, freqs));
  }
  if (correction) {
    out.correction = correction.map((v) => round(v, 4));
    out.predicted = out.magnitude[6].map((v, i) => (v === null || out.correction[i] === null ? null : round(v + out.correction[i], 4)));
  }
  // The response measured again with the correction in the loop, where the folder has one.
  if (also.verified) {
    const v = readFolder(qp, also.verified);
    const vf = Float64Array.from(v.freqs);
    out.verified = { freqs: Array.from(vf, (f) => round(f, 4)), db: Array.from(qp.smooth(vf, Float64Array.from(v.magnitudeDb), 1 / 6), (x) => round(x, 4)) };
  } else if (holds(path.join(dir, 'verified-response.csv'))) {
    const v = readCsv(path.join(dir, 'verified-response.csv'), ['frequency_hz', 'magnitude_db']);
    out.verified = { freqs: v.frequency_hz.map((f) => round(f, 4)), db: v.magnitude_db.map((x) => round(x, 4)) };
  }
  if (held.distortion) {
    const d = held.distortion;
    out.distortion = {
      freqs: Array.from(d.freqs, (f) => round(f, 4)),
      harmonics: d.harmonicsDb.map((h) => Array.from(h, (v) => round(v, 3))),
      // THD as a level against the fundamental, like the harmonics; none where none was measured.
      thd: Array.from(d.thdPercent, (p) => (p === null || !(p > 0) ? null : round(20 * Math.log10(p / 100), 3))),
    };
  }
  if (held.ir) {
    const ir = held.ir;
    const rate = held.sampleRate;
    let latency = 0;
    for (let i = 1; i < ir.length; i++) if (Math.abs(ir[i]) > Math.abs(ir[latency])) latency = i;
    const from = Math.max(0, latency - Math.round(IR_BEFORE_SEC * rate));
    const to = Math.min(ir.length, latency + Math.round(IR_AFTER_SEC * rate));
    out.ir = { sampleRate: rate, startSec: (from - latency) / rate, samples: float32Base64(ir.subarray(from, to)) };
    if (held.acoustics) {
      const room = await qp.roomAcoustics(ir, rate);
      const thin = (decay) => {
        const step = Math.max(1, Math.ceil(decay.times.length / 400));
        const times = [];
        const levels = [];
        for (let i = 0; i < decay.times.length; i += step) {
          times.push(round(decay.times[i], 4));
          levels.push(round(decay.levelsDb[i], 3));
        }
        return { times, levels };
      };
      out.acoustics = [...room.bands, room.broadband].map((b) => ({
        band: b.centerHz === null ? 'all' : b.centerHz,
        edt: round(b.edt, 3),
        t20: round(b.t20, 3),
        t30: round(b.t30, 3),
        c50: round(b.c50, 2),
        c80: round(b.c80, 2),
        d50: round(b.d50, 3),
        ts: round(b.ts === null ? null : b.ts * 1000, 1),
        inr: round(b.inrDb, 1),
        valid: b.valid,
        decay: thin(b.decay),
      }));
      out.decays = room.decays;
    }
  }
  if (holds(path.join(dir, 'wavelet.png'))) out.levelMap = `data:image/png;base64,${fs.readFileSync(path.join(dir, 'wavelet.png')).toString('base64')}`;
  return out;
}

// Folders named alike get their parent folder's name in front.
function distinctNames(measurements) {
  for (const m of measurements) {
    if (measurements.filter((o) => o.name === m.name).length > 1) m.name = `${path.basename(path.dirname(m.dir))}/${m.name}`;
  }
}

// A folder of one measurement is itself; a correction's folder (what
// `correct` and the app write) is its measurements, channel by channel and
// seat by seat, each with the filter that corrects it, the last seat of a
// channel with its verification.
const MEASURED = /^measurement-(\d+)(?:-(\d+))?$/;
// A folder itself, not a link to one.
const isFolder = (d) => fs.lstatSync(d, { throwIfNoEntry: false })?.isDirectory();
function measurementsIn(dir) {
  if (['response.csv', 'measurement.json'].some((f) => holds(path.join(dir, f)))) return [{ dir }];
  let names;
  try {
    names = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    throw new Error(`${dir}: ${e.message}`);
  }
  // Folders, not links to them.
  const found = names
    .filter((e) => e.isDirectory())
    .map((e) => [e.name, MEASURED.exec(e.name)])
    .filter(([name, m]) => m && holds(path.join(dir, name, 'measurement.json')))
    .map(([name, m]) => ({ name, channel: Number(m[1]), seat: Number(m[2] || 0) }))
    .sort((a, b) => a.channel - b.channel || a.seat - b.seat);
  if (found.length === 0) return [{ dir }];
  return found.map((f, i) => {
    const also = {};
    const correction = path.join(dir, `correction-${f.channel}.wav`);
    if (holds(correction)) also.correction = correction;
    const verified = path.join(dir, `verified-${f.channel}`);
    const last = i === found.length - 1 || found[i + 1].channel !== f.channel;
    if (last && isFolder(verified) && holds(path.join(verified, 'measurement.json'))) also.verified = verified;
    return { dir: path.join(dir, f.name), also };
  });
}

// `dirs`: folders, or {dir, also} as readMeasurement takes them.
async function buildReport(qp, dirs) {
  const measurements = [];
  for (const { dir, also } of dirs.flatMap((d) => (typeof d === 'string' ? measurementsIn(d) : [d]))) {
    try {
      measurements.push(await readMeasurement(qp, dir, measurements.length, also));
    } catch (e) {
      // Every refusal names the folder it is about.
      if (!e.message.includes(dir) && !e.message.includes(path.resolve(dir))) e.message = `${dir}: ${e.message}`;
      throw e;
    }
  }
  distinctNames(measurements);
  // The page names each measurement; where it lies on this machine is no part of it.
  for (const m of measurements) delete m.dir;
  // Resolved, not joined to this folder: an installed package's uplot may sit above it.
  const lib = fs.readFileSync(require.resolve('uplot/dist/uPlot.iife.min.js'), 'utf8');
  const css = fs.readFileSync(require.resolve('uplot/dist/uPlot.min.css'), 'utf8');
  const page = fs.readFileSync(path.join(__dirname, 'report-page.js'), 'utf8');
  // JSON inside a script element: no "<" at all, so neither "</script" nor
  // "<!--" can end it or change how the parser reads it.
  const data = JSON.stringify({ measurements, smoothings: SMOOTHINGS }).replace(/</g, '\\u003c');
  const code = [lib, `const fft = ${fft.toString()};\n${page}`];
  // Only these two scripts run: by their hashes, with no inline handler, no
  // form, no base, nothing fetched or framed.
  const hashes = code.map((c) => `'sha256-${crypto.createHash('sha256').update(c, 'utf8').digest('base64')}'`).join(' ');
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src ${hashes}; form-action 'none'; base-uri 'none'; frame-src 'none'">
<title>quorvex-profiler report: ${measurements.map((m) => escapeHtml(m.name)).join(', ')}</title>
<style>${css}
body { font-family: "DejaVu Sans", system-ui, sans-serif; margin: 16px 24px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 8px; } h2 { font-size: 16px; margin: 24px 0 6px; }
#controls { position: sticky; top: 0; background: #fff; padding: 6px 0; border-bottom: 1px solid #ddd; z-index: 10; }
#controls label { margin-right: 14px; }
.swatch { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: middle; }
.plot { margin: 4px 0 12px; }
.hint { color: #666; font-size: 12px; }
table.room { border-collapse: collapse; font-size: 13px; margin: 4px 0 12px; }
table.room td, table.room th { border: 1px solid #ccc; padding: 2px 8px; text-align: right; }
table.room td.invalid { color: #999; }
.map { display: inline-block; margin: 0 16px 12px 0; vertical-align: top; }
.map img { width: 600px; height: 360px; display: block; }
</style>
</head>
<body>
<h1>quorvex-profiler report</h1>
<div id="controls"></div>
<p class="hint">Drag across a plot to zoom in, double-click to zoom out, turn the mouse wheel to zoom around the cursor, shift-drag to pan. The legend reads the curves at the cursor.</p>
<div id="plots"></div>
<script type="application/json" id="data">${data}</script>
<script>${code[0]}</script>
<script>${code[1]}</script>
</body>
</html>
`;
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

module.exports = { buildReport, groupDelayMs };
