'use strict';
// measure() and smooth(): the checked sweep measurement of the second
// module file (QuorvexMeasure.node). `load` gives that file; it is loaded at
// the first call, so the four functions of QuorvexProfiler.node work where
// it is missing.

const DEFAULTS = { durationSec: 5, passes: 1, level: -6, tailSec: 'auto', retries: 2, inputChannel: 1, sampleRate: 48000 };
const OPTIONAL = ['outputChannels', 'referenceChannel', 'calibration', 'filter', 'onProgress', 'signal'];
const KNOWN = new Set(['output', 'input', ...Object.keys(DEFAULTS), ...OPTIONAL]);
const RATES = [44100, 48000, 88200, 96000];
const PROGRESS_MS = 100;

function abortError(signal) {
  const e = new DOMException('The measurement was aborted', 'AbortError');
  if (signal && signal.reason !== undefined) Object.defineProperty(e, 'cause', { value: signal.reason });
  return e;
}

function isAbortSignal(v) {
  return v !== null && typeof v === 'object' && typeof v.aborted === 'boolean' && typeof v.addEventListener === 'function';
}

// The test of one limit of the table: a number in its range, whole if it must be.
function within({ min, max, integer }) {
  return (v) => typeof v === 'number' && v >= min && v <= max && (!integer || Number.isInteger(v));
}

// The rules of the options, from the module file's one table of limits
// (measure.limits()): [name, test, what the value must be], types first,
// then ranges; the optional ones are checked only when given.
function makeRules(limits) {
  const L = Object.fromEntries(limits.map((l) => [l.name, l]));
  const range = (name) => `${L[name].kind} from ${L[name].min} to ${L[name].max}`;
  const channel = within(L.channel);
  const channels = `from ${L.channel.min} to ${L.channel.max}`;
  return {
    required: [
      ['output', (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff, 'a device ID (an integer from getAudioDevices)'],
      ['input', (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff, 'a device ID (an integer from getAudioDevices)'],
      ['durationSec', within(L.durationSec), range('durationSec')],
      ['passes', within(L.passes), range('passes')],
      ['level', within(L.level), range('level')],
      ['tailSec', (v) => v === 'auto' || within(L.tailSec)(v), `'auto' or ${range('tailSec')}`],
      ['retries', within(L.retries), range('retries')],
      ['inputChannel', channel, `${range('channel')} (1 is the first channel)`],
      ['sampleRate', (v) => RATES.includes(v), '44100, 48000, 88200 or 96000'],
    ],
    optional: [
      ['outputChannels', (v) => Array.isArray(v) && v.length > 0 && v.every(channel) && new Set(v).size === v.length, `an array of different output channels ${channels}`],
      ['referenceChannel', channel, `${range('channel')}, another input channel than inputChannel`],
      ['calibration', (v) => v !== null && typeof v === 'object' && 'freqs' in v && 'db' in v, 'a calibration {freqs, db, phaseDeg?} (see parseCalibration)'],
      ['filter', (v) => ArrayBuffer.isView(v) || Array.isArray(v), 'a Float64Array FIR at sampleRate'],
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

// One 'abort' listener a signal, however many measurements share it: one
// each would pass EventTarget's limit of ten and print a warning. Returns
// the function that stops watching.
const watchers = new WeakMap(); // AbortSignal -> Set of callbacks
function watchAbort(signal, callback) {
  let callbacks = watchers.get(signal);
  if (!callbacks) {
    const fresh = new Set();
    signal.addEventListener('abort', () => {
      for (const cb of [...fresh]) cb();
    }, { once: true });
    watchers.set(signal, (callbacks = fresh));
  }
  callbacks.add(callback);
  return () => callbacks.delete(callback);
}

module.exports = function measureApi(load) {
  let native = null;
  const binding = () => native || (native = load());
  let rules = null;
  const limits = () => binding().limits();

  function measure(options) {
    let m;
    try {
      m = binding();
    } catch (e) {
      return Promise.reject(e);
    }
    const o = checkOptions(options, rules || (rules = makeRules(limits())));
    if (o.signal && o.signal.aborted) return Promise.reject(abortError(o.signal));
    // The abort is watched before anything starts: a signal that cannot be
    // watched throws here, with nothing playing.
    let handle = null;
    let abort = null;
    const unwatch = o.signal ? watchAbort(o.signal, () => abort && abort()) : () => {};
    let started;
    try {
      const none = new Float64Array(0);
      const cal = o.calibration;
      started = m.measure(
        o.output,
        o.input,
        o.durationSec,
        o.passes,
        o.level,
        o.tailSec === 'auto' ? -1 : o.tailSec,
        o.retries,
        o.inputChannel,
        o.outputChannels ? Float64Array.from(o.outputChannels) : none,
        o.referenceChannel || 0,
        o.sampleRate,
        cal ? toFloat64('calibration.freqs', cal.freqs) : none,
        cal ? toFloat64('calibration.db', cal.db) : none,
        cal && cal.phaseDeg !== undefined ? toFloat64('calibration.phaseDeg', cal.phaseDeg) : none,
        o.filter ? toFloat64('filter', o.filter) : none,
      );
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
        settle(reject, abortError(o.signal));
      };
      let last = null;
      const report = () => {
        try {
          const p = m.progress(handle);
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
        (error) => settle(reject, o.signal && o.signal.aborted ? abortError(o.signal) : error),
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
  measure.limits = limits;
  return { measure, smooth };
};

// The array conversion roomAcoustics() shares, and the limits' test the command line shares.
module.exports.toFloat64 = toFloat64;
module.exports.within = within;
