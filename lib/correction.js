'use strict';
// Room correction: calibration and target files read, responses averaged,
// an FIR or a parametric EQ designed toward a target (QuorvexMeasure.node,
// each design a job of its own, a promise), and the EQ written in the text
// form equalisers read. The ranges come from the module file's table of
// limits and are checked here first, with the same texts.

const { toFloat64 } = require('./measure');
const { runJob, checkSignal } = require('./job');

const DESIGN = {
  sampleRate: 48000,
  taps: 32768,
  phase: 'minimum',
  target: 'flat',
  range: [20, 20000],
  maxBoostDb: 6,
  maxCutDb: 24,
  smoothing: 'variable',
  windowCycles: 60,
  mixedBelowHz: 300,
};
const FIT = { maxFilters: 10, qRange: [0.5, 10] };
const PHASES = ['minimum', 'linear', 'mixed'];

// --- Calibration and target files ------------------------------------------

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

// Lines of `freq dB` or `freq dB phase` (spaces, tabs, commas or semicolons
// between), comment lines starting with * # ; // or a quote, and header
// lines of words before the data (such as "Freq(Hz) SPL(dB)"). A
// sensitivity written as `Sens Factor =-1.23dB` in a comment is kept.
function parseResponseText(text, what) {
  if (typeof text !== 'string') throw new TypeError(`${what} must be the text of the file (a string)`);
  const freqs = [];
  const db = [];
  const phase = [];
  let columns = 0;
  let sensitivityDb;
  const lines = text.replace(/^\uFEFF/, '').split(/\r\n|\r|\n/);
  lines.forEach((raw, index) => {
    const n = index + 1;
    const line = raw.trim();
    if (line === '') return;
    const comment = /^(\*|#|;|\/\/|")/.test(line) || (freqs.length === 0 && /^[A-Za-z]/.test(line));
    if (comment) {
      const sens = /sens(?:itivity)?\s*factor\s*=\s*([-+]?(?:\d+\.?\d*|\.\d+))\s*db/i.exec(line);
      if (sens && sensitivityDb === undefined) sensitivityDb = Number(sens[1]);
      return;
    }
    const fields = line.split(/[\s,;]+/).filter((f) => f !== '');
    if (fields.length < 2 || fields.length > 3) {
      throw new SyntaxError(`${what}: line ${n}: expected "freq dB" or "freq dB phase", got ${JSON.stringify(raw.slice(0, 60))}`);
    }
    const bad = fields.find((f) => !NUMBER.test(f));
    if (bad !== undefined) throw new SyntaxError(`${what}: line ${n}: ${JSON.stringify(bad)} is not a number`);
    if (columns && fields.length !== columns) {
      throw new SyntaxError(`${what}: line ${n}: ${fields.length} values where the lines before have ${columns}`);
    }
    columns = fields.length;
    const [f, level, deg] = fields.map(Number);
    // 1e999 reads as Infinity: no figure a file means, and NaN further on.
    fields.forEach((text) => {
      if (!Number.isFinite(Number(text))) throw new SyntaxError(`${what}: line ${n}: ${text} is not a finite number`);
    });
    if (!(f > 0)) throw new SyntaxError(`${what}: line ${n}: the frequency ${fields[0]} is not above 0`);
    if (!(Math.abs(level) <= 1000)) throw new SyntaxError(`${what}: line ${n}: the level ${fields[1]} dB is beyond +-1000 dB`);
    if (columns === 3 && !(Math.abs(deg) <= 1e5)) throw new SyntaxError(`${what}: line ${n}: the phase ${fields[2]} degrees is beyond +-100000`);
    if (freqs.length && !(f > freqs[freqs.length - 1])) {
      throw new SyntaxError(`${what}: line ${n}: the frequency ${fields[0]} does not follow ${freqs[freqs.length - 1]} upwards`);
    }
    freqs.push(f);
    db.push(level);
    if (columns === 3) phase.push(deg);
  });
  if (freqs.length < 2) throw new SyntaxError(`${what}: fewer than two lines of "freq dB"`);
  const out = { freqs: Float64Array.from(freqs), db: Float64Array.from(db) };
  if (columns === 3) out.phaseDeg = Float64Array.from(phase);
  if (sensitivityDb !== undefined) out.sensitivityDb = sensitivityDb;
  return out;
}

function parseCalibration(text) {
  return parseResponseText(text, 'calibration');
}

function parseTarget(text) {
  const { freqs, db } = parseResponseText(text, 'target');
  return { freqs, db };
}

// --- Options -----------------------------------------------------------------

function checkKeys(options, known, fn) {
  if (options === null || typeof options !== 'object') throw new TypeError(`options of ${fn}() must be an object`);
  for (const key of Object.keys(options)) {
    if (!known.has(key)) throw new TypeError(`${key} is not an option of ${fn}()`);
  }
}

function pair(name, v) {
  if (!Array.isArray(v) || v.length !== 2 || !v.every((x) => typeof x === 'number')) {
    throw new TypeError(`${name} must be [low, high], two numbers`);
  }
  return v;
}

function targetOf(t, limits) {
  if (t === 'flat' || t === 'house') return t;
  if (t !== null && typeof t === 'object') {
    if ('freqs' in t || 'db' in t) return { freqs: toFloat64('target.freqs', t.freqs), db: toFloat64('target.db', t.db) };
    for (const k of Object.keys(t)) {
      if (!['tiltDbPerOctave', 'bassDb', 'bassHz'].includes(k)) throw new TypeError(`target.${k} is not a part of a target`);
    }
    const { tiltDbPerOctave = 0, bassDb = 0, bassHz = 100 } = t;
    limits.check('tiltDbPerOctave', tiltDbPerOctave, 'target.tiltDbPerOctave');
    limits.check('bassDb', bassDb, 'target.bassDb');
    limits.check('bassHz', bassHz, 'target.bassHz');
    return { tiltDbPerOctave, bassDb, bassHz };
  }
  throw new TypeError("target must be 'flat', 'house', {tiltDbPerOctave, bassDb, bassHz} or {freqs, db}");
}

const INPUT_KEYS = ['measurements', 'freqs', 'magnitudeDb', 'phaseDeg', 'signal'];
const DESIGN_KEYS = new Set([...INPUT_KEYS, ...Object.keys(DESIGN), 'crossover']);
const FIT_KEYS = new Set([...INPUT_KEYS, ...Object.keys(DESIGN), ...Object.keys(FIT)]);
const SLOPES = [12, 24, 48];

// {type: 'highpass' | 'lowpass', hz, slope (default 24)}: the crossover's
// half a filter carries.
function crossoverOf(c) {
  if (c === null || typeof c !== 'object') throw new TypeError("crossover must be {type: 'highpass' or 'lowpass', hz, slope}");
  checkKeys(c, new Set(['type', 'hz', 'slope']), 'crossover');
  const { type, hz, slope = 24 } = c;
  if (type !== 'highpass' && type !== 'lowpass') throw new TypeError(`crossover.type must be 'highpass' or 'lowpass', not ${String(type)}`);
  if (typeof hz !== 'number' || !(hz >= 20 && hz <= 500)) throw new RangeError(`crossover.hz must be from 20 to 500 Hz, not ${String(hz)}`);
  if (!SLOPES.includes(slope)) throw new RangeError(`crossover.slope must be 12, 24 or 48 (dB an octave, Linkwitz-Riley), not ${String(slope)}`);
  return { type, hz, slope };
}
const RESPONSE_KEYS = new Set([...INPUT_KEYS, 'sampleRate', 'target', 'range', 'smoothing', 'windowCycles']);

// measurements: one or more {ir, sampleRate, latency} (what measure() and
// loadMeasurement() give), several being seats of one speaker.
function measurementsOf(list, name = 'measurements') {
  if (!Array.isArray(list) || list.length === 0) throw new TypeError(`${name} must be a non-empty array of {ir, sampleRate, latency} (measure() results)`);
  return list.map((m, i) => {
    if (m === null || typeof m !== 'object') throw new TypeError(`${name}[${i}] must be {ir, sampleRate, latency}`);
    for (const k of ['sampleRate', 'latency']) {
      if (typeof m[k] !== 'number') throw new TypeError(`${name}[${i}].${k} must be a number, not ${String(m[k])}`);
    }
    return { ir: toFloat64(`${name}[${i}].ir`, m.ir), sampleRate: m.sampleRate, latency: m.latency };
  });
}

// The input (measurements, or a response as points) and the options every
// design shares, checked and converted.
function inputRequest(o, limits) {
  const request = {};
  if (o.measurements !== undefined) {
    if (o.freqs !== undefined || o.magnitudeDb !== undefined) throw new TypeError('give measurements or freqs and magnitudeDb, not both');
    request.measurements = measurementsOf(o.measurements);
    const rate = request.measurements[0].sampleRate;
    if (o.sampleRate !== undefined && o.sampleRate !== rate) throw new RangeError(`sampleRate ${o.sampleRate} is not the measurements' (${rate})`);
    o = { ...o, sampleRate: rate };
  } else {
    request.freqs = toFloat64('freqs', o.freqs);
    request.magnitudeDb = toFloat64('magnitudeDb', o.magnitudeDb);
    request.phaseDeg = o.phaseDeg === undefined ? new Float64Array(0) : toFloat64('phaseDeg', o.phaseDeg);
  }
  request.sampleRate = limits.check('designSampleRate', o.sampleRate, 'sampleRate');
  request.target = targetOf(o.target, limits);
  [request.lowHz, request.highHz] = pair('range', o.range);
  if (o.smoothing === 'variable') request.smoothing = 'variable';
  else request.smoothing = limits.check('smoothing', o.smoothing, 'smoothing', " (or 'variable')");
  if (o.windowCycles === 0) request.windowCycles = 0;
  else request.windowCycles = limits.check('windowCycles', o.windowCycles, 'windowCycles', ' (or 0: the whole response)');
  return request;
}

function nativeRequest(options, known, fn, limits, extra = {}) {
  checkKeys(options, known, fn);
  const o = { ...DESIGN, ...extra };
  for (const [k, v] of Object.entries(options)) if (v !== undefined) o[k] = v;
  if (options.sampleRate === undefined && options.measurements !== undefined) delete o.sampleRate;
  checkSignal(o.signal);
  const request = inputRequest(o, limits);
  if (!PHASES.includes(o.phase)) throw new TypeError(`phase must be 'minimum', 'linear' or 'mixed', not ${String(o.phase)}`);
  request.phase = o.phase;
  request.taps = limits.check('taps', o.taps);
  for (const k of ['maxBoostDb', 'maxCutDb']) request[k] = limits.check(k, o[k]);
  if (typeof o.mixedBelowHz !== 'number') throw new TypeError(`mixedBelowHz must be a number, not ${String(o.mixedBelowHz)}`);
  request.mixedBelowHz = o.mixedBelowHz;
  return { request, o };
}

module.exports = function correctionApi(binding, limits) {
  const abort = (handle) => binding().abort(handle);

  function designCorrection(options) {
    const { request, o } = nativeRequest(options, DESIGN_KEYS, 'designCorrection', limits);
    if (o.crossover !== undefined) request.crossover = crossoverOf(o.crossover);
    return runJob(() => binding().designCorrection(request), abort, o.signal, 'The design was aborted');
  }

  function fitParametricEq(options) {
    const { request, o } = nativeRequest(options, FIT_KEYS, 'fitParametricEq', limits, FIT);
    request.maxFilters = limits.check('maxFilters', o.maxFilters);
    [request.minQ, request.maxQ] = pair('qRange', o.qRange);
    limits.check('q', request.minQ, 'qRange[0]');
    limits.check('q', request.maxQ, 'qRange[1]');
    if (!(request.minQ <= request.maxQ)) throw new RangeError(`qRange must be [minQ, maxQ] with minQ <= maxQ, not [${request.minQ}, ${request.maxQ}]`);
    return runJob(() => binding().fitParametricEq(request), abort, o.signal, 'The fit was aborted');
  }

  // The seats' response as a design reads it, and its deviation from a
  // target: for a correction measured again in the loop.
  function roomResponse(options) {
    checkKeys(options, RESPONSE_KEYS, 'roomResponse');
    const o = { target: DESIGN.target, range: DESIGN.range, smoothing: DESIGN.smoothing, windowCycles: DESIGN.windowCycles, sampleRate: DESIGN.sampleRate };
    for (const [k, v] of Object.entries(options)) if (v !== undefined) o[k] = v;
    if (options.sampleRate === undefined && options.measurements !== undefined) delete o.sampleRate;
    checkSignal(o.signal);
    const request = { ...inputRequest(o, limits), taps: DESIGN.taps, phase: 'minimum', maxBoostDb: DESIGN.maxBoostDb, maxCutDb: DESIGN.maxCutDb, mixedBelowHz: DESIGN.mixedBelowHz };
    return runJob(() => binding().roomResponse(request), abort, o.signal, 'The analysis was aborted');
  }

  // Each channel's arrival, level and polarity at the seat from one timing
  // reference, and the delay and gain that bring them together.
  function alignChannels(measurements, options = {}) {
    checkKeys(options, new Set(['band', 'signal']), 'alignChannels');
    const { band = [500, 2000], signal } = options;
    checkSignal(signal);
    const [lowHz, highHz] = pair('band', band);
    const request = { measurements: measurementsOf(measurements), lowHz, highHz };
    return runJob(() => binding().alignChannels(request), abort, signal, 'The alignment was aborted');
  }

  // A subwoofer's delay and polarity against the mains about the crossover,
  // judged over the seats (mains[i] and subs[i] measured at seat i).
  function alignSubwoofer(mains, subs, options = {}) {
    checkKeys(options, new Set(['crossoverHz', 'slope', 'maxDelayMs', 'mainsFilter', 'subsFilter', 'signal']), 'alignSubwoofer');
    const { crossoverHz = 80, slope = 24, maxDelayMs = 20, mainsFilter, subsFilter, signal } = options;
    checkSignal(signal);
    for (const [k, v] of Object.entries({ crossoverHz, slope, maxDelayMs })) if (typeof v !== 'number') throw new TypeError(`${k} must be a number, not ${String(v)}`);
    const request = { mains: measurementsOf(mains, 'mains'), subs: measurementsOf(subs, 'subs'), crossoverHz, slope, maxDelayMs };
    // The corrections as they will play, the crossover in them.
    if ((mainsFilter === undefined) !== (subsFilter === undefined)) throw new TypeError('mainsFilter and subsFilter go together');
    if (mainsFilter !== undefined) {
      request.mainsFilter = toFloat64('mainsFilter', mainsFilter);
      request.subsFilter = toFloat64('subsFilter', subsFilter);
    }
    return runJob(() => binding().alignSubwoofer(request), abort, signal, 'The alignment was aborted');
  }

  // Several subwoofers as one: each one's delay, gain and polarity so that
  // their sum varies least from seat to seat (subs[k][i]: subwoofer k at seat i).
  function alignSubwoofers(subs, options = {}) {
    checkKeys(options, new Set(['band', 'maxDelayMs', 'maxGainDb', 'signal']), 'alignSubwoofers');
    const { band = [20, 120], maxDelayMs = 10, maxGainDb = 6, signal } = options;
    checkSignal(signal);
    const [lowHz, highHz] = pair('band', band);
    for (const [k, v] of Object.entries({ maxDelayMs, maxGainDb })) if (typeof v !== 'number') throw new TypeError(`${k} must be a number, not ${String(v)}`);
    if (!Array.isArray(subs) || subs.length < 2) throw new TypeError('subs must be an array of 2 to 8 subwoofers, each an array of measurements (one a seat)');
    // Counted before anything is copied for the module.
    if (subs.length > 8) throw new RangeError('subs must hold 2 to 8 subwoofers');
    const request = { subs: subs.map((s, k) => measurementsOf(s, `subs[${k}]`)), lowHz, highHz, maxDelayMs, maxGainDb };
    return runJob(() => binding().alignSubwoofers(request), abort, signal, 'The alignment was aborted');
  }

  function averageResponses(responses, options = {}) {
    checkKeys(options, new Set(['mode']), 'averageResponses');
    const { mode = 'power' } = options;
    if (mode !== 'power' && mode !== 'db') throw new TypeError(`mode must be 'power' or 'db', not ${String(mode)}`);
    if (!Array.isArray(responses) || responses.length === 0) throw new TypeError('responses must be a non-empty array of {freqs, magnitudeDb}');
    // A measure() result stands for its response.
    const list = responses.map((r, i) => {
      const x = r && r.response && !r.magnitudeDb ? r.response : r;
      if (!x || typeof x !== 'object') throw new TypeError(`responses[${i}] must be {freqs, magnitudeDb}`);
      return { freqs: toFloat64(`responses[${i}].freqs`, x.freqs), magnitudeDb: toFloat64(`responses[${i}].magnitudeDb`, x.magnitudeDb) };
    });
    return binding().averageResponses(
      list.map((x) => x.freqs),
      list.map((x) => x.magnitudeDb),
      mode === 'power',
    );
  }

  return { parseCalibration, parseTarget, averageResponses, designCorrection, fitParametricEq, formatParametricEq, roomResponse, alignChannels, alignSubwoofer, alignSubwoofers };
};

// --- The text form of a parametric EQ ----------------------------------------

const KINDS = { peaking: 'PK', lowshelf: 'LSC', highshelf: 'HSC' };

// "-0.0" reads as a cut of nothing; equalisers want "0.0".
const fixed = (v, digits) => (Math.abs(v) < 0.5 * 10 ** -digits ? 0 : v).toFixed(digits);

// The form most equalisers import (Equalizer APO and its front ends, phone
// EQ apps): a preamp line, then one line a filter. The preamp is rounded
// down to 0.1 dB so that the text never promises more headroom than it has.
function formatParametricEq(fit) {
  if (!fit || !Number.isFinite(fit.preampDb) || !Array.isArray(fit.filters)) {
    throw new TypeError('fit must be a result of fitParametricEq(): {preampDb, filters}, preampDb a finite number');
  }
  const lines = [`Preamp: ${fixed(Math.floor(fit.preampDb * 10 + 1e-9) / 10, 1)} dB`];
  fit.filters.forEach((f, i) => {
    const kind = f && Object.hasOwn(KINDS, f.type) ? KINDS[f.type] : undefined;
    if (!kind || ![f.freq, f.gainDb, f.q].every(Number.isFinite)) throw new TypeError(`filters[${i}] must be {type, freq, gainDb, q}`);
    lines.push(`Filter ${i + 1}: ON ${kind} Fc ${Number(f.freq.toPrecision(4))} Hz Gain ${fixed(f.gainDb, 1)} dB Q ${f.q.toFixed(2)}`);
  });
  return `${lines.join('\n')}\n`;
}
module.exports.formatParametricEq = formatParametricEq;
module.exports.parseCalibration = parseCalibration;
module.exports.parseTarget = parseTarget;
