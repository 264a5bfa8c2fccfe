'use strict';
// measure() and smooth(): the checked sweep measurement of the second
// module file (QuorvexMeasure.node). `load` gives that file; it is loaded at
// the first call, so the four functions of QuorvexProfiler.node work where
// it is missing.

const { abortError, isAbortSignal, watchAbort } = require('./job');
const limitsApi = require('./limits');

const DEFAULTS = { durationSec: 5, passes: 1, level: -6, tailSec: 'auto', retries: 2, inputChannel: 1, sampleRate: 48000 };
const OPTIONAL = ['outputChannels', 'referenceChannel', 'timingChannel', 'calibration', 'filter', 'channelFilters', 'onProgress', 'signal'];
const KNOWN = new Set(['output', 'input', ...Object.keys(DEFAULTS), ...OPTIONAL]);
const PROGRESS_MS = 100;
const TIMING_TAIL_SEC = 1;
const ABORTED = 'The measurement was aborted';

const deviceId = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

// The rules of the options: [name, test, what the value must be], types
// first, then ranges, the ranges from the module file's one table of limits;
// the optional ones are checked only when given.
function makeRules(limits) {
  const { within, describe } = limits;
  const channel = within('channel');
  const channels = `from ${limits.limit('channel').min} to ${limits.limit('channel').max}`;
  return {
    required: [
      ['output', deviceId, 'a device ID (an integer from getAudioDevices)'],
      ['input', deviceId, 'a device ID (an integer from getAudioDevices)'],
      ['durationSec', within('durationSec'), describe('durationSec')],
      ['passes', within('passes'), describe('passes')],
      ['level', within('level'), describe('level')],
      ['tailSec', (v) => v === 'auto' || within('tailSec')(v), `'auto' or ${describe('tailSec')}`],
      ['retries', within('retries'), describe('retries')],
      ['inputChannel', channel, `${describe('channel')} (1 is the first channel)`],
      ['sampleRate', within('sampleRate'), describe('sampleRate')],
    ],
    optional: [
      ['outputChannels', (v) => Array.isArray(v) && v.length > 0 && v.every(channel) && new Set(v).size === v.length, `an array of different output channels ${channels}`],
      ['referenceChannel', channel, `${describe('channel')}, another input channel than inputChannel`],
      ['timingChannel', channel, `${describe('channel')}: the output channel whose sweep is the timing reference`],
      ['calibration', (v) => v !== null && typeof v === 'object' && 'freqs' in v && 'db' in v, 'a calibration {freqs, db, phaseDeg?} (see parseCalibration)'],
      ['filter', (v) => ArrayBuffer.isView(v) || Array.isArray(v), 'a Float64Array FIR at sampleRate'],
      ['channelFilters', (v) => Array.isArray(v) && v.length > 0 && v.every((f) => ArrayBuffer.isView(f) || Array.isArray(f)), 'an array of FIRs at sampleRate (Float64Arrays), one for each of outputChannels'],
    ],
  };
}

function checkOptions(options, rules) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object with output and input');
  for (const key of Object.keys(options)) {
    if (!KNOWN.has(key)) throw new TypeError(`${key} is not an option of measure()`);
  }
  const o = { ...DEFAULTS };
  for (const [key, value] of Object.entries(options)) if (value !== undefined) o[key] = value;
  // The timing channel's decay must end before the measured sweep: a tail
  // known in advance, 1 s unless asked.
  if (options.timingChannel !== undefined && options.tailSec === undefined) o.tailSec = TIMING_TAIL_SEC;
  for (const [name, ok, what] of rules.required) {
    if (o[name] === undefined) throw new TypeError(`${name} is required: ${what}`);
    if (!ok(o[name])) {
      const Kind = typeof o[name] === 'number' ? RangeError : TypeError;
      throw new Kind(`${name} must be ${what}, not ${String(o[name])}`);
    }
  }
  for (const [name, ok, what] of rules.optional) {
    if (o[name] !== undefined && !ok(o[name])) {
      const Kind = typeof o[name] === 'number' ? RangeError : TypeError;
      throw new Kind(`${name} must be ${what}, not ${String(o[name])}`);
    }
  }
  if (o.referenceChannel === o.inputChannel) throw new RangeError(`referenceChannel must be another input channel than inputChannel (${o.inputChannel})`);
  if (o.onProgress !== undefined && typeof o.onProgress !== 'function') throw new TypeError('onProgress must be a function');
  if (o.signal !== undefined && !isAbortSignal(o.signal)) throw new TypeError('signal must be an AbortSignal');
  return o;
}

function toFloat64(name, v) {
  if (v instanceof Float64Array) return v;
  if (ArrayBuffer.isView(v) || Array.isArray(v)) return Float64Array.from(v);
  throw new TypeError(`${name} must be a Float64Array or an array of numbers`);
}

// The request the module file reads by name: the options checked, arrays as
// Float64Arrays, what was not asked for left out.
function nativeRequest(o) {
  const r = {
    output: o.output,
    input: o.input,
    durationSec: o.durationSec,
    passes: o.passes,
    level: o.level,
    tailSec: o.tailSec,
    retries: o.retries,
    inputChannel: o.inputChannel,
    sampleRate: o.sampleRate,
  };
  if (o.outputChannels) r.outputChannels = Float64Array.from(o.outputChannels);
  if (o.referenceChannel !== undefined) r.referenceChannel = o.referenceChannel;
  if (o.timingChannel !== undefined) r.timingChannel = o.timingChannel;
  if (o.calibration) {
    const cal = o.calibration;
    r.calibration = { freqs: toFloat64('calibration.freqs', cal.freqs), db: toFloat64('calibration.db', cal.db) };
    if (cal.phaseDeg !== undefined) r.calibration.phaseDeg = toFloat64('calibration.phaseDeg', cal.phaseDeg);
  }
  if (o.filter) r.filter = toFloat64('filter', o.filter);
  if (o.channelFilters) {
    // Counted before anything is copied for the module.
    if (!o.outputChannels || o.channelFilters.length !== o.outputChannels.length) throw new Error('channelFilters must hold one filter for each of outputChannels');
    r.channelFilters = o.channelFilters.map((f, i) => toFloat64(`channelFilters[${i}]`, f));
  }
  return r;
}

module.exports = function measureApi(load) {
  let native = null;
  const binding = () => native || (native = load());
  const limits = limitsApi(binding);
  let rules = null;

  function measure(options) {
    let m;
    try {
      m = binding();
    } catch (e) {
      return Promise.reject(e);
    }
    const o = checkOptions(options, rules || (rules = makeRules(limits)));
    if (o.signal && o.signal.aborted) return Promise.reject(abortError(o.signal, ABORTED));
    // The abort is watched before anything starts: a signal that cannot be
    // watched throws here, with nothing playing.
    let handle = null;
    let abort = null;
    const unwatch = o.signal ? watchAbort(o.signal, () => abort && abort()) : () => {};
    let started;
    try {
      started = m.measure(nativeRequest(o));
    } catch (e) {
      unwatch();
      throw e;
    }
    handle = started.handle;

    return new Promise((resolve, reject) => {
      let timer = null;
      let settled = false;
      const settle = (fn, value) => {
        if (settled) return;
        settled = true;
        if (timer) clearInterval(timer);
        unwatch();
        fn(value);
      };
      // An abort settles at once, whatever the native side is doing (playing,
      // or still analysing a pass that has ended); it stops its stream.
      abort = () => {
        m.abort(handle);
        settle(reject, abortError(o.signal, ABORTED));
      };
      let last = null;
      // A pass's end can move later (an automatic tail that finds the decay
      // longer than it looked): the share shown never goes back, and what is
      // left of it is spread over what is left of the pass.
      let anchor = null;
      const shown = (p) => {
        if (!last || p.pass !== last.pass) {
          anchor = null;
          return p.fraction;
        }
        let f = anchor ? anchor.shown + (1 - anchor.shown) * (anchor.raw < 1 ? Math.max(0, (p.fraction - anchor.raw) / (1 - anchor.raw)) : 1) : p.fraction;
        if (f < last.fraction) {
          anchor = { raw: p.fraction, shown: last.fraction };
          f = last.fraction;
        }
        return Math.min(1, f);
      };
      const report = () => {
        try {
          const raw = m.progress(handle);
          const p = { ...raw, fraction: shown(raw) };
          // Every pass gets its start reported at fraction 0, even one that a poll missed.
          for (let pass = last ? last.pass + 1 : 0; pass <= p.pass; pass++) {
            if (pass === p.pass && p.fraction === 0) break;
            o.onProgress({ ...p, pass, fraction: 0 });
          }
          if (!last || p.pass !== last.pass || p.fraction !== last.fraction) o.onProgress(p);
          last = p;
        } catch (e) {
          // An onProgress that threw: the measurement stops and rejects with it.
          m.abort(handle);
          settle(reject, e);
        }
      };
      started.promise.then(
        (result) => settle(resolve, result),
        (error) => settle(reject, o.signal && o.signal.aborted ? abortError(o.signal, ABORTED) : error),
      );
      if (o.onProgress) {
        report();
        if (!settled) timer = setInterval(report, PROGRESS_MS);
      }
    });
  }

  function smooth(freqs, magnitudeDb, fraction) {
    const f = toFloat64('freqs', freqs);
    const db = toFloat64('magnitudeDb', magnitudeDb);
    if (typeof fraction !== 'number') throw new TypeError('fraction must be a number of octaves, e.g. 1/6');
    return binding().smooth(f, db, fraction);
  }

  // The ranges of the numeric options, as the module file checks them.
  measure.limits = () => limits.all();
  return { measure, smooth, limits };
};

// The array conversion the other entries share.
module.exports.toFloat64 = toFloat64;
