#!/usr/bin/env node
'use strict';
// Interface fuzzer: random argument lists for the four exported functions,
// checked against what the interface promises for each of them.
//
//   node test/tools/fuzz-interface.js [--seed N] [--time SEC] [--calls N]
//        [--measure N] [--measure-concurrency N] [--async-concurrency N]
//        [--slack SEC] [--json] [--stderr FILE]
//   node test/tools/fuzz-interface.js --seed N --case I     replay one case
//
// Case I of seed N is always the same call: its arguments come from a
// generator seeded with (N, I) alone. Every call must either throw an Error
// synchronously (the constructor and text the argument rules give) or return
// what the function returns (a promise for the two asynchronous ones) that
// settles within a bound, with the documented result shape or rejection text.
// Measurement calls play on a private loopback server (lib/rig.js), to its
// default device or to IDs that do not exist.
//
// The calls run in a child process at lowered priority, beside the server
// this process starts; a journal of started and finished cases names the
// cases in flight if the child dies. Exit status 0: no failure.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const HARDWARE = 'Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.';
const NOT_POSITIVE = 'durationSec muss > 0 sein';
const TOO_LONG = 'durationSec ist zu gross (hoechstens 89478 s)';
const EMPTY = 'Sweep ist leer';
const TOO_MANY = 'averages ist zu gross (hoechstens 1000)';
const FILTER_NOT_FINITE = 'filter darf nur endliche Werte enthalten';
const FILTER_SILENT = 'filter darf nicht nur aus Nullen bestehen';
const OVERFLOW = 'nextPowerOf2: overflow';
const RATE = 48000;
const SUMMARY_TAG = 'FUZZ-SUMMARY ';

// ---------------------------------------------------------------- options

function parseOptions(argv) {
  const { values } = util.parseArgs({
    args: argv,
    options: {
      seed: { type: 'string', default: '1' },
      time: { type: 'string', default: '60' },
      calls: { type: 'string' },
      measure: { type: 'string' },
      'measure-concurrency': { type: 'string', default: '2' },
      'async-concurrency': { type: 'string', default: '16' },
      slack: { type: 'string', default: '5' },
      case: { type: 'string' },
      json: { type: 'boolean', default: false },
      child: { type: 'boolean', default: false },
      journal: { type: 'string' },
      stderr: { type: 'string' },
    },
  });
  const number = (name, fallback) => {
    if (values[name] === undefined) return fallback;
    const v = Number(values[name]);
    if (!Number.isFinite(v) || v < 0) throw new Error(`--${name} needs a number >= 0`);
    return v;
  };
  return {
    seed: number('seed') >>> 0,
    time: number('time'),
    calls: number('calls', Infinity),
    measure: number('measure', Infinity),
    measureConcurrency: number('measure-concurrency'),
    asyncConcurrency: number('async-concurrency'),
    slack: number('slack'),
    json: values.json,
    case: number('case', null),
    child: values.child,
    journal: values.journal ?? null,
    stderr: values.stderr ?? null,
  };
}

// ---------------------------------------------------------------- random

function fmix32(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

// mulberry32, seeded from (seed, case) only
function caseRandom(seed, index) {
  let a = fmix32(fmix32(seed ^ 0x9e3779b9) ^ fmix32(index + 0x7f4a7c15));
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    float: next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
  };
}

// ---------------------------------------------------------------- values

const notes = new WeakMap(); // how a typed array was made, for the report
// Node 20's optimising compiler can report the old length of a detached
// typed array once the same code has also seen views on resizable buffers,
// so the fuzzer remembers what it detached instead of asking.
const detached = new WeakSet();
const lengthOf = (v) => (detached.has(v) ? 0 : v.length);

const EDGE_NUMBERS = [NaN, Infinity, -Infinity, -0, 0, 1, -1, 2, 0.5, 2 ** 31, 2 ** 31 - 1, -(2 ** 31),
  2 ** 32, 2 ** 32 + 1, 2 ** 53, 1e308, -1e308, 5e-324, 1e-300, 48000, 44100];
const STRINGS = ['', 'hann', 'hamming', 'blackman', 'rect', 'HANN', '48000', '\u0000', 'h\u00e9', '\ud800', 'x'.repeat(1000)];
const TYPED = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
  Float32Array, Float64Array, BigInt64Array, BigUint64Array];

function anyNumber(r) {
  switch (r.int(3)) {
    case 0: return r.pick(EDGE_NUMBERS);
    case 1: return r.int(20001) - 10;
    default: return (r.float() * 2 - 1) * 10 ** (r.int(14) - 4);
  }
}

function sampleValue(r, mode) {
  switch (mode) {
    case 0: return r.float() * 2 - 1;
    case 1: return r.chance(0.02) ? r.pick([NaN, Infinity, -Infinity, 1e308, -1e308, 5e-324, -0]) : r.float() * 2 - 1;
    case 2: return 0;
    case 3: return (r.float() * 2 - 1) * 1e300;
    default: return r.pick(EDGE_NUMBERS);
  }
}

function fillValues(r, ta) {
  const n = ta.length;
  if (n === 0) return;
  if (ta instanceof BigInt64Array || ta instanceof BigUint64Array) {
    for (let i = 0; i < n; i++) ta[i] = BigInt(r.int(2 ** 31)) * (r.chance(0.5) ? 1n : 12345678901n);
  } else if (ta instanceof Float64Array || ta instanceof Float32Array) {
    const mode = r.int(5);
    if (mode === 0 && r.chance(0.5)) {
      const f = 20 + r.float() * 10000;
      for (let i = 0; i < n; i++) ta[i] = Math.sin((2 * Math.PI * f * i) / RATE);
    } else {
      for (let i = 0; i < n; i++) ta[i] = sampleValue(r, mode);
    }
  } else {
    for (let i = 0; i < n; i++) ta[i] = r.int(65536) - 32768;
  }
}

function pickLength(r, max) {
  return r.chance(0.3) ? r.pick([0, 1, 2, 3, 14, 15, 16, 30, 31, 256]) : r.int(max + 1);
}

function detach(view) {
  structuredClone(view.buffer, { transfer: [view.buffer] });
  detached.add(view);
}

// A typed array of the given kind and at most `max` elements, made one of
// several ways: plain, a view at a byte offset, empty, detached, on shared or
// resizable memory.
function typedArray(r, Ctor, max) {
  const n = Math.min(pickLength(r, max), max);
  const bpe = Ctor.BYTES_PER_ELEMENT;
  const way = r.int(8);
  let ta;
  let note = '';
  if (way === 1) {
    const before = 1 + r.int(4);
    const after = r.int(3);
    ta = new Ctor(new ArrayBuffer((before + n + after) * bpe), before * bpe, n);
    note = `byteOffset ${before * bpe}`;
  } else if (way === 2) {
    const total = r.int(8);
    ta = new Ctor(new ArrayBuffer(total * bpe), total * bpe, 0);
    note = `empty at byteOffset ${total * bpe}`;
  } else if (way === 3) {
    ta = new Ctor(n);
    fillValues(r, ta);
    detach(ta);
    return tagged(ta, `${Ctor.name}(${n}) detached`);
  } else if (way === 4) {
    ta = new Ctor(new ArrayBuffer((n + 2) * bpe), 2 * bpe, n);
    fillValues(r, ta);
    detach(ta);
    return tagged(ta, `${Ctor.name}(${n}) at byteOffset ${2 * bpe}, detached`);
  } else if (way === 5) {
    ta = new Ctor(new SharedArrayBuffer(n * bpe));
    note = 'shared';
  } else if (way === 6) {
    // length-tracking view on a resizable buffer, shrunk or grown afterwards
    const buffer = new ArrayBuffer(n * bpe, { maxByteLength: (max + 8) * bpe });
    ta = new Ctor(buffer);
    const to = Math.min(r.int(n + 8), max);
    buffer.resize(to * bpe);
    note = `resizable, resized ${n} -> ${to}`;
  } else if (way === 7 && Ctor === Uint8Array) {
    ta = Buffer.alloc(n);
    note = 'Buffer';
  } else {
    ta = new Ctor(n);
  }
  fillValues(r, ta);
  return tagged(ta, `${Ctor.name}(${ta.length}${note ? `, ${note}` : ''})`);
}

function tagged(value, note) {
  notes.set(value, note);
  return value;
}

function anyObject(r) {
  return r.pick([
    () => ({}),
    () => ({ length: 4, 0: 1, 1: 2, 2: 3, 3: 4 }),
    () => new Number(48000),
    () => new String('hann'),
    () => new Boolean(true),
    () => Object.create(null),
    () => () => 1,
    () => new Date(0),
    () => /x/,
    () => new Map([[1, 2]]),
    () => Promise.resolve(1),
    () => new Proxy(new Float64Array(4), {}),
    () => new DataView(new ArrayBuffer(16), 8),
    () => new ArrayBuffer(16),
    () => ({ valueOf: () => 1, toString: () => 'hann' }),
  ])();
}

function anyValue(r) {
  switch (r.int(12)) {
    case 0: case 1: return anyNumber(r);
    case 2: return r.pick(STRINGS);
    case 3: return r.chance(0.5);
    case 4: return null;
    case 5: return undefined;
    case 6: return anyObject(r);
    case 7: return r.chance(0.5) ? Symbol('s') : r.pick([0n, 1n, 2n ** 64n, -1n]);
    case 8: return r.pick([[], [1, 2, 3], [NaN, 'a', null], new Array(8), [new Float64Array(2)]]);
    default: return typedArray(r, r.chance(0.5) ? Float64Array : r.pick(TYPED), 4096);
  }
}

function float64(r, max) {
  return typedArray(r, Float64Array, max);
}

// ---------------------------------------------------------------- cases

const FUNCTIONS = ['generateFirLite', 'computeWavelet', 'startSweep', 'getAudioDevices'];
// A device listing probes every device (about 40 ms on the rig): few of them.
const FUNCTION_WEIGHTS = [0.4, 0.3, 0.28, 0.02];

function firArgs(r) {
  const n = r.chance(0.8) ? r.int(64) : r.int(1025);
  const freqs = float64(r, n);
  const nf = lengthOf(freqs);
  if (r.chance(0.6) && nf > 0) {
    // a measured curve: ascending frequencies
    let f = r.float() * 30;
    for (let i = 0; i < nf; i++) freqs[i] = f += r.float() * (30000 / nf);
  }
  const mags = r.chance(0.85) ? float64(r, nf) : float64(r, n + 2);
  if (r.chance(0.5)) for (let i = 0; i < lengthOf(mags); i++) mags[i] = (r.float() * 2 - 1) * 40;
  const args = [
    freqs,
    mags,
    r.pick([48000, 48000, 44100, 96000, 8000, 1, 0.001, 1e12, 1e308, NaN, Infinity, -Infinity, 0, -0, -48000, 5e-324, 2 ** 31]),
    r.pick([0, 1, 2, 3, 4, 100, 101, 255, 1000, 1001, 4096, 16385, r.int(20000), r.int(20000), 65535, 536870912,
      536870913, 2 ** 31 - 1, -(2 ** 31), 2 ** 31, 2 ** 32, 2 ** 32 + 101, 1e308, NaN, Infinity, -Infinity, -0, -5, 101.9, 1e10]),
    r.pick(['hann', 'hamming', 'blackman', '', 'rect', 'HANN', 'h\u00e9']),
  ];
  const optional = r.int(4);
  if (optional > 0) args.push(r.chance(0.8) ? r.pick([150, 0, -1, 0.5, 80, 20000, 30000, NaN, Infinity, 1e308]) : anyValue(r));
  if (optional > 1) args.push(r.chance(0.8) ? r.chance(0.5) : anyValue(r));
  if (optional > 2) args.push(r.chance(0.8) ? r.pick([9, 0, -6, 3, 40, NaN, Infinity, -Infinity, 1e308]) : anyValue(r));
  return args;
}

function waveletArgs(r) {
  return [
    float64(r, r.chance(0.7) ? 600 : 4000),
    r.pick([48000, 48000, 44100, 8000, 96000, 192000, 1, 80, 0.5, 0, -0, -48000, NaN, Infinity, -Infinity, 1e12, 1e308, 5e-324, 2 ** 31]),
  ];
}

const BOGUS_IDS = [4e9, 0, 1, -1, NaN, 2 ** 32, 999, 128, 2 ** 31];

function sweepArgs(r, ctx) {
  const rig = () => r.pick([ctx.rigId, ctx.rigId, ctx.rigId + 2 ** 32, ctx.rigId + 0.75, ctx.rigId - 2 ** 32]);
  const kind = r.float();
  let out;
  let input;
  let duration;
  if (kind < ctx.measureShare) {
    out = rig();
    input = rig();
    duration = r.pick([0.05, 0.1, 0.2, 0.3, 1 / RATE, 100 / RATE, 0.15]);
  } else {
    const bogusSide = r.int(3);
    out = bogusSide === 1 ? rig() : r.pick(BOGUS_IDS);
    input = bogusSide === 2 ? rig() : r.pick(BOGUS_IDS);
    duration = r.chance(0.5)
      ? r.pick([0.05, 0.1, 0.3, 1 / RATE])
      : r.pick([0, -0, -1, NaN, Infinity, -Infinity, 1e6, 89478.49, 89478.5, 1e308, 2 ** 31, 2 ** 32, 0.00001, 0.5 / RATE, -5e-324]);
  }
  const args = [
    out,
    input,
    duration,
    r.pick([0, 0, 1, 2, 3, 4, 5, 6, -1, 2 ** 31, 2 ** 32, NaN, 0.5, 1e308]),
    r.pick([1, 1, 1, 2, 0, -3, NaN, 2 ** 32 + 1, 1.9, -(2 ** 31)]),
    r.chance(0.5),
  ];
  const seventh = r.int(4);
  if (seventh === 1) args.push(float64(r, r.chance(0.8) ? 64 : 2048));
  else if (seventh === 2) args.push(anyValue(r));
  return args;
}

// A few changes to a well-formed list: any-type values in random positions,
// arguments dropped from the end, extra ones appended.
function mutate(r, args) {
  const out = args.slice();
  const changes = r.int(3) + 1;
  for (let c = 0; c < changes; c++) {
    const what = r.int(4);
    if (what <= 1) out[r.int(Math.max(1, out.length + 1))] = anyValue(r);
    else if (what === 2) out.length = r.int(out.length + 1);
    else for (let k = r.int(3) + 1; k > 0; k--) out.push(anyValue(r));
  }
  // holes from writing past the end become undefined arguments
  return Array.from(out);
}

// Keeps each call small: no signal of more than 0.3 s, no pass count above
// two on the rig, no filter design with more than 262143 taps that would
// still be computed (beyond 536870911 the size rule refuses them at once).
function keepSmall(fn, args, ctx, r) {
  if (fn === 'startSweep') {
    const d = args[2];
    if (typeof d === 'number' && d > 0.3 && d * RATE < 2 ** 32) args[2] = r.pick([0.1, 1e6]);
    if (isRig(args[0], ctx, 'out') && isRig(args[1], ctx, 'in') && typeof args[4] === 'number' && (args[4] | 0) > 2) {
      args[4] = 1;
    }
  } else if (fn === 'generateFirLite') {
    const t = args[3];
    if (typeof t === 'number' && (t | 0) >= 262144 && (t | 0) < 536870912) args[3] = (t | 0) % 4096;
  }
  return args;
}

function makeCase(seed, index, ctx) {
  const r = caseRandom(seed, index);
  let x = r.float();
  let fi = 0;
  while (fi < FUNCTIONS.length - 1 && x >= FUNCTION_WEIGHTS[fi]) x -= FUNCTION_WEIGHTS[fi++];
  const fn = FUNCTIONS[fi];
  let args;
  if (fn === 'generateFirLite') args = firArgs(r);
  else if (fn === 'computeWavelet') args = waveletArgs(r);
  else if (fn === 'startSweep') args = sweepArgs(r, ctx);
  else args = r.chance(0.5) ? [] : [anyValue(r)];
  if (r.chance(0.45)) args = mutate(r, args);
  keepSmall(fn, args, ctx, r);
  const plan = expect(fn, args, ctx);
  // Some detaching after an asynchronous call has returned: the call copied
  // its input at once, so the result must not change.
  const detachAfter = plan.async && r.chance(0.15);
  // (two device listings may differ: see checkListing)
  const compareCopy = fn !== 'getAudioDevices' && r.chance(0.2);
  return { index, fn, args, plan, detachAfter, compareCopy, description: describeArgs(args) };
}

// ---------------------------------------------------------------- the model

function isTypedArray(v) {
  return ArrayBuffer.isView(v) && !(v instanceof DataView);
}

class Expected extends Error {}

// Argument conversions, in the order the entries read them; the first that
// fails decides the error.
const convert = {
  number(v) {
    if (typeof v !== 'number') throw new Expected('TypeError:A number was expected');
    return v;
  },
  boolean(v) {
    if (typeof v !== 'boolean') throw new Expected('TypeError:A boolean was expected');
    return v;
  },
  string(v) {
    if (typeof v !== 'string') throw new Expected('TypeError:A string was expected');
    return v;
  },
  float64(v) {
    if (!isTypedArray(v)) throw new Expected('Error:Invalid argument');
    if (!(v instanceof Float64Array)) throw new Expected('TypeError:Argument muss ein Float64Array sein');
    return lengthOf(v);
  },
};

function nextPowerOf2(n) {
  let p = 1;
  while (p < n) p *= 2;
  return p;
}

function isRig(v, ctx, side) {
  if (typeof v !== 'number') return false;
  const d = ctx.devices.find((x) => x.id === v >>> 0);
  return d !== undefined && d.id === ctx.rigId && (side === 'out' ? d.outputChannels > 0 : d.inputChannels > 0);
}

// What a call must do: throw (constructor and text), return a value that
// passes `check`, or return a promise that resolves (passing `check`) or
// rejects with one text.
function expect(fn, args, ctx) {
  try {
    return expectUnsafe(fn, args, ctx);
  } catch (e) {
    if (!(e instanceof Expected)) throw e;
    const [ctor, message] = e.message.split(/:(.*)/s);
    // generateFirLite turns every error into a plain Error with the same text
    return { kind: 'throw', ctor: fn === 'generateFirLite' ? 'Error' : ctor, message };
  }
}

function expectUnsafe(fn, args, ctx) {
  const a = (i) => args[i];
  if (fn === 'getAudioDevices') {
    return { kind: 'return', check: (v) => checkListing(v, ctx) };
  }
  if (fn === 'generateFirLite') {
    const nf = convert.float64(a(0));
    const nm = convert.float64(a(1));
    const fs = convert.number(a(2));
    let taps = convert.number(a(3)) | 0;
    convert.string(a(4));
    const crossover = typeof a(5) === 'number' ? a(5) : 150;
    const hybrid = typeof a(6) === 'boolean' ? a(6) : true;
    if (taps < 2) taps = 2;
    if (!(fs > 0) || fs === Infinity) throw new Expected('Error:sampleRate muss > 0 sein');
    if (nf !== nm) throw new Expected('Error:freqs und mags muessen gleich lang sein');
    if (nm > 0 && !Array.from(a(1)).every(Number.isFinite)) throw new Expected('Error:mags darf nur endliche Werte enthalten');
    if (!Number.isFinite(crossover)) throw new Expected('Error:crossoverFreq muss eine endliche Zahl sein');
    const length = taps % 2 === 1 ? taps : taps + 1;
    if (4 * length > 2 ** 31) throw new Expected('Error:nextPowerOf2: overflow');
    return {
      kind: 'return',
      check: (v) => {
        keys(v, ['fir', 'iirBass', 'sampleRate', 'numTaps', 'crossoverFreq', 'hybridMode']);
        check(v.fir instanceof Float64Array && v.fir.length === length, `fir of ${v.fir && v.fir.length} taps, expected ${length}`);
        check(v.numTaps === length, `numTaps ${v.numTaps}`);
        check(v.iirBass instanceof Float64Array && v.iirBass.length === (hybrid ? 10 : 0), 'iirBass length');
        check(Object.is(v.sampleRate, fs) && Object.is(v.crossoverFreq, crossover) && v.hybridMode === hybrid, 'settings echoed');
        check(v.fir.every(Number.isFinite), 'non-finite tap');
        check(v.fir.buffer !== v.iirBass.buffer || v.fir.length + v.iirBass.length === 0, 'shared result buffer');
      },
    };
  }
  if (fn === 'computeWavelet') {
    const n = convert.float64(a(0));
    const fs = convert.number(a(1));
    const samples = a(0);
    let finite = true;
    for (let i = 0; i < n; i++) finite = finite && Number.isFinite(samples[i]);
    if (!finite) return { kind: 'reject', async: true, bound: 10, message: 'signal darf nur endliche Werte enthalten' };
    if (!(fs > 0 && Number.isFinite(fs))) return { kind: 'reject', async: true, bound: 10, message: 'sampleRate muss > 0 sein' };
    const numTimes = Math.max(Math.floor(n / 15), 1);
    return {
      kind: 'resolve',
      async: true,
      bound: 30,
      check: (v) => {
        keys(v, ['z', 'times', 'freqs', 'numFreqs', 'numTimes']);
        check(v.numFreqs === 80 && v.numTimes === numTimes, `shape ${v.numFreqs} x ${v.numTimes}, expected 80 x ${numTimes}`);
        check(v.z.length === 80 * numTimes && v.times.length === numTimes && v.freqs.length === 80, 'array lengths');
        check(v.freqs[0] === 40, `first frequency ${v.freqs[0]}`);
        for (let j = 0; j < numTimes; j++) check(Object.is(v.times[j], (15 * j) / fs), `times[${j}]`);
        let top = -Infinity;
        let clean = true;
        for (const x of v.z) {
          check(!(x > 0), `level ${x} above the strongest cell`);
          if (Number.isNaN(x) || x === -Infinity) clean = false;
          else top = Math.max(top, x);
        }
        if (clean) check(top === 0, `strongest level ${top}`);
      },
    };
  }
  // startSweep
  const out = convert.number(a(0));
  const input = convert.number(a(1));
  const duration = convert.number(a(2));
  const type = convert.number(a(3)) | 0;
  const averagesGiven = convert.number(a(4));
  const averages = averagesGiven | 0;
  const passes = Math.max(1, averages);
  const captureRef = convert.boolean(a(5));
  const m = isTypedArray(a(6)) ? convert.float64(a(6)) : 0;
  const reject = (message) => ({ kind: 'reject', async: true, bound: 10, message });
  if (duration <= 0) return reject(NOT_POSITIVE);
  if (duration * RATE >= 2 ** 32) return reject(TOO_LONG);
  const n = duration * RATE > 0 ? Math.floor(duration * RATE) : 0;
  if (n === 0) return reject(EMPTY);
  if (!Number.isFinite(averagesGiven)) return reject('averages muss eine endliche Zahl sein');
  if (averages > 1000 || averagesGiven > 1000) return reject(TOO_MANY);
  const taps = m > 0 ? Array.from(a(6)) : [];
  if (!taps.every(Number.isFinite)) return reject(FILTER_NOT_FINITE);
  if (m > 0 && taps.every((x) => x === 0)) return reject(FILTER_SILENT);
  const played = m > 0 ? n + m - 1 : n;
  const delay = m > 0 ? (m - 1) >> 1 : 0;
  const trimmed = delay > 0 && played > delay ? played - delay : played;
  if ((m > 0 && played > 2 ** 31) || (type === 0 && 2 * Math.max(trimmed, n) > 2 ** 31)) return reject(OVERFLOW);
  if (played >= 2 ** 32) return reject(TOO_LONG);
  if (!isRig(out, ctx, 'out') || !isRig(input, ctx, 'in')) return reject(HARDWARE);
  const micLength = type === 0 ? nextPowerOf2(2 * Math.max(trimmed, n)) : trimmed;
  return {
    kind: 'resolve',
    async: true,
    measure: true,
    // each pass: its signal plus the 5 s pass deadline; 800 ms between passes
    bound: passes * (played / RATE + 5) + (passes - 1) * 0.8,
    check: (v) => {
      // A capture device with one input channel clears captureRef; so does
      // the rig's default ID under RtAudio's PulseAudio API (where it names
      // the sink), which that call's library instance falls back to when the
      // server refused its ALSA probes.
      const withRef = captureRef && 'ref' in v;
      if (captureRef && !withRef) ctx.refDropped++;
      keys(v, ['mic', ...(withRef ? ['ref'] : []), 'firDelay', 'preRoll', 'postRoll', 'sweepLen', 'sampleRate', 'warned']);
      check(v.mic instanceof Float64Array && v.mic.length === micLength, `mic of ${v.mic && v.mic.length}, expected ${micLength}`);
      if (withRef) check(v.ref instanceof Float64Array && v.ref.length === micLength, 'ref length');
      check(v.firDelay === delay && v.preRoll === delay && v.postRoll === delay, 'filter delay');
      check(v.sweepLen === n && v.sampleRate === RATE && v.warned === delay > n >>> 1, 'sweepLen, sampleRate, warned');
      check(v.mic.every(Number.isFinite), 'non-finite recording');
    },
  };
}

// The list seen at the start. When the server refused some probe
// connections (it accepts slowly while the level maps keep every core busy)
// the list holds fewer devices (a device that failed its probe still used up
// its ID), or comes from RtAudio's next API (the PulseAudio sink and its
// monitor), or is empty: any well-formed list.
function checkListing(v, ctx) {
  if (util.isDeepStrictEqual(v, ctx.devices)) return;
  const bad = `a malformed device list: ${listing(v)}`;
  check(Array.isArray(v), bad);
  v.forEach((d, j) => {
    keys(d, ['id', 'nameRaw', 'inputChannels', 'outputChannels', 'isDefaultOutput', 'isDefaultInput']);
    check(Number.isInteger(d.id) && d.id >= (j === 0 ? 129 : v[j - 1].id + 1), bad);
    check(Buffer.isBuffer(d.nameRaw) && !d.nameRaw.includes(0), bad);
    check(Number.isInteger(d.inputChannels) && d.inputChannels >= 0 && Number.isInteger(d.outputChannels) && d.outputChannels >= 0, bad);
    check(typeof d.isDefaultOutput === 'boolean' && typeof d.isDefaultInput === 'boolean', bad);
  });
  check(v.filter((d) => d.isDefaultOutput).length <= 1 && v.filter((d) => d.isDefaultInput).length <= 1, bad);
  ctx.otherListings++;
}

function listing(devices) {
  if (!Array.isArray(devices)) return describe(devices);
  return JSON.stringify(devices.map((d) => ({ ...d, nameRaw: Buffer.isBuffer(d.nameRaw) ? d.nameRaw.toString() : d.nameRaw })));
}

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function keys(v, expected) {
  check(v !== null && typeof v === 'object', `result ${typeof v}`);
  check(util.isDeepStrictEqual(Object.keys(v), expected), `keys ${Object.keys(v).join(',')}`);
}

// ---------------------------------------------------------------- reports

function describe(v) {
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'string') return JSON.stringify(v.length > 24 ? `${v.slice(0, 24)}...(${v.length})` : v);
  if (typeof v === 'boolean') return String(v);
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'symbol') return v.toString();
  if (v === null || v === undefined) return String(v);
  if (typeof v === 'function') return 'function';
  if (notes.has(v)) return notes.get(v);
  if (Array.isArray(v)) return `Array(${v.length})`;
  if (util.types.isProxy(v)) return 'Proxy';
  return Object.prototype.toString.call(v);
}

function describeArgs(args) {
  return `(${args.map(describe).join(', ')})`;
}

function bytesOf(v) {
  if (detached.has(v)) return null;
  try {
    return Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('base64');
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- child

class Slots {
  constructor(n) {
    this.free = n;
    this.waiting = [];
  }
  acquire() {
    if (this.free > 0) {
      this.free--;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.waiting.push(resolve));
  }
  release() {
    const next = this.waiting.shift();
    if (next) next();
    else this.free++;
  }
}

async function runChild(o) {
  process.env.UV_THREADPOOL_SIZE ||= '8';
  // Below the rig's server, which the parent started at normal priority:
  // level maps on every core would otherwise starve it until it refuses
  // connections. Threads started from here on (the pool, the maps' helpers)
  // inherit this.
  try {
    os.setPriority(10);
  } catch {}
  const m = require(ROOT);
  const devices = m.getAudioDevices();
  const def = devices.find((d) => d.isDefaultOutput);
  if (!def) throw new Error('the rig lists no default device');
  const ctx = { devices, rigId: def.id, measureShare: 0.05, otherListings: 0, refDropped: 0 };
  const journal = o.journal ? fs.openSync(o.journal, 'w') : null;
  const note = (text) => journal !== null && fs.writeSync(journal, text);

  const stats = { calls: 0, byFunction: {}, outcomes: { threw: 0, returned: 0, resolved: 0, rejected: 0 },
    measurements: 0, measurementsResolved: 0, measurementsHardware: 0, skippedMeasurements: 0 };
  const failures = [];
  let failureCount = 0;
  const fail = (c, problem) => {
    failureCount++;
    if (failures.length < 50) failures.push({ seed: o.seed, case: c.index, fn: c.fn, args: c.description, problem });
    if (o.case !== null || failures.length <= 5) {
      process.stderr.write(`FAIL seed ${o.seed} case ${c.index}: ${c.fn}${c.description}: ${problem}\n`);
    }
  };
  const measureSlots = new Slots(o.measureConcurrency);
  const asyncSlots = new Slots(o.asyncConcurrency);
  const inFlight = new Set();
  const started = Date.now();
  const deadline = started + o.time * 1000;

  const verify = (c, label, fnCheck) => {
    try {
      fnCheck();
    } catch (e) {
      fail(c, `${label}: ${e.message}`);
    }
  };

  // The same call with plain copies of its typed-array arguments must give
  // the same result: views, offsets, shared and resizable memory are read
  // from their own first element.
  const copies = (args) => args.map((v) => {
    if (!(isTypedArray(v) && v instanceof Float64Array)) return v;
    const n = lengthOf(v);
    const copy = new Float64Array(n);
    for (let i = 0; i < n; i++) copy[i] = v[i];
    return copy;
  });
  const same = (x, y) => util.isDeepStrictEqual(x, y);

  function runOne(c) {
    const snapshots = c.args.map((v) => (isTypedArray(v) ? bytesOf(v) : null));
    const unchanged = () => c.args.every((v, i) => snapshots[i] === null || bytesOf(v) === snapshots[i] || bytesOf(v) === null);
    note(`s ${c.index}\n`);
    stats.calls++;
    stats.byFunction[c.fn] = (stats.byFunction[c.fn] || 0) + 1;
    let value;
    let thrown;
    let threw = false;
    try {
      value = m[c.fn](...c.args);
    } catch (e) {
      threw = true;
      thrown = e;
    }
    const p = c.plan;
    if (threw) {
      stats.outcomes.threw++;
      note(`e ${c.index}\n`);
      if (p.kind !== 'throw') return fail(c, `threw ${describeError(thrown)}, expected ${p.kind}`);
      if (!(thrown instanceof Error) || thrown.constructor.name !== p.ctor || thrown.message !== p.message) {
        return fail(c, `threw ${describeError(thrown)}, expected ${p.ctor}: ${p.message}`);
      }
      return undefined;
    }
    if (p.kind === 'throw') {
      note(`e ${c.index}\n`);
      return fail(c, `returned ${describe(value)}, expected ${p.ctor}: ${p.message}`);
    }
    if (!p.async) {
      stats.outcomes.returned++;
      note(`e ${c.index}\n`);
      if (value instanceof Promise) return fail(c, 'returned a promise');
      verify(c, 'result', () => p.check(value));
      verify(c, 'inputs', () => check(unchanged(), 'an input array was written'));
      if (c.compareCopy && c.args.some((v) => v instanceof Float64Array)) {
        verify(c, 'copies', () => check(same(m[c.fn](...copies(c.args)), value), 'differs from the call with copies'));
      }
      return undefined;
    }
    if (!(value instanceof Promise)) {
      note(`e ${c.index}\n`);
      return fail(c, `returned ${describe(value)}, not a promise`);
    }
    const reference = c.compareCopy && !p.measure && p.kind === 'resolve' ? m[c.fn](...copies(c.args)) : null;
    if (c.detachAfter) {
      for (const v of c.args) if (isTypedArray(v) && !detached.has(v) && !(v.buffer instanceof SharedArrayBuffer)) detach(v);
    }
    const boundSec = p.bound + o.slack;
    const entry = { c, done: false };
    inFlight.add(entry);
    let timer;
    const timedOut = new Promise((resolve) => {
      timer = setTimeout(() => {
        if (!entry.done) fail(c, `did not settle within ${boundSec.toFixed(1)} s`);
        resolve();
      }, boundSec * 1000);
    });
    const settled = value.then(
      async (v) => {
        stats.outcomes.resolved++;
        if (p.measure) stats.measurementsResolved++;
        if (p.kind !== 'resolve') return fail(c, `resolved, expected rejection "${p.message}"`);
        verify(c, 'result', () => p.check(v));
        if (reference) {
          const ref = await reference.catch((e) => e);
          verify(c, 'copies', () => check(same(ref, v), 'differs from the call with copies'));
        }
        return undefined;
      },
      (e) => {
        stats.outcomes.rejected++;
        if (!(e instanceof Error) || e.constructor !== Error) return fail(c, `rejected with ${describeError(e)}`);
        if (p.measure && e.message === HARDWARE) {
          // the rig may refuse a stream while another one is starting
          stats.measurementsHardware++;
          return undefined;
        }
        if (p.kind === 'resolve') return fail(c, `rejected with "${e.message}", expected to resolve`);
        if (p.kind === 'reject' && e.message !== p.message) return fail(c, `rejected with "${e.message}", expected "${p.message}"`);
        return undefined;
      },
    );
    const finished = settled.then(() => {
      entry.done = true;
      clearTimeout(timer);
      note(`e ${c.index}\n`);
      if (!c.detachAfter) verify(c, 'inputs', () => check(unchanged(), 'an input array was written'));
    });
    entry.promise = Promise.race([finished, timedOut]).then(() => inFlight.delete(entry));
    return entry.promise;
  }

  // Measurements wait in a short queue for the rig instead of holding up
  // the other calls; a case that finds the queue full is left out (counted).
  const queued = [];
  const pump = () => {
    while (queued.length > 0 && measureSlots.free > 0) {
      measureSlots.free--;
      Promise.resolve(runOne(queued.shift())).finally(() => {
        measureSlots.free++;
        pump();
      });
    }
  };

  const first = o.case !== null ? o.case : 0;
  const last = o.case !== null ? o.case + 1 : Infinity;
  for (let i = first; i < last && stats.calls < o.calls && Date.now() < deadline; i++) {
    const c = makeCase(o.seed, i, ctx);
    if (o.case !== null) process.stderr.write(`case ${i}: ${c.fn}${c.description}\n  expected: ${c.plan.kind}${c.plan.message ? ` ${c.plan.message}` : ''}\n`);
    if (c.plan.measure) {
      if (stats.measurements >= o.measure || queued.length >= 4) {
        stats.skippedMeasurements++;
        continue;
      }
      stats.measurements++;
      queued.push(c);
      pump();
    } else if (c.plan.async) {
      await asyncSlots.acquire();
      const done = runOne(c);
      if (done) done.finally(() => asyncSlots.release());
      else asyncSlots.release();
    } else {
      runOne(c);
    }
    // let finished asynchronous calls come back
    if (i % 4 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  while (queued.length > 0 || inFlight.size > 0) {
    await Promise.all([...inFlight].map((e) => e.promise));
    if (inFlight.size === 0 && queued.length > 0) await new Promise((resolve) => setTimeout(resolve, 10));
  }

  const summary = { seed: o.seed, elapsedSec: (Date.now() - started) / 1000, ...stats, otherListings: ctx.otherListings, refDropped: ctx.refDropped, failureCount, failures };
  process.stdout.write(`${SUMMARY_TAG}${JSON.stringify(summary)}\n`);
  if (journal !== null) fs.closeSync(journal);
  // a call that never settled would keep the process alive: end it here
  process.exit(failureCount === 0 ? 0 : 1);
}

function describeError(e) {
  if (e instanceof Error) return `${e.constructor.name}: ${e.message}`;
  return `non-Error ${describe(e)}`;
}

// ---------------------------------------------------------------- parent

async function runParent(o, argv) {
  const { startRig } = require(path.join(ROOT, 'lib', 'rig.js'));
  const rig = await startRig(); // its variables reach the child through the environment
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-fuzz-'));
  const journal = path.join(dir, 'journal');
  // the child's standard error: the audio library's messages (kept with --stderr)
  const errFile = o.stderr || path.join(dir, 'stderr');
  const err = fs.openSync(errFile, 'w');
  const child = spawn(process.execPath, [__filename, '--child', '--journal', journal, ...argv], {
    stdio: ['ignore', 'pipe', o.case !== null ? 'inherit' : err],
    env: { ...process.env, UV_THREADPOOL_SIZE: process.env.UV_THREADPOOL_SIZE || '8' },
  });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  // beyond every call's own bound: the child itself hangs
  const hardLimit = (o.case !== null ? 120 : o.time + 120) * 1000;
  let killed = false;
  const timer = setTimeout(() => {
    killed = true;
    child.kill('SIGKILL');
  }, hardLimit);
  child.on('close', async (code, signal) => {
    clearTimeout(timer);
    await rig.stop();
    fs.closeSync(err);
    const line = stdout.split('\n').find((l) => l.startsWith(SUMMARY_TAG));
    let summary;
    if (line && !killed) {
      summary = JSON.parse(line.slice(SUMMARY_TAG.length));
    } else {
      summary = { seed: o.seed, failureCount: 1, failures: [] };
      const cases = inFlightCases(journal);
      const how = killed ? `was killed after ${hardLimit / 1000} s` : `died (${signal || `exit code ${code}`})`;
      summary.failures.push({
        seed: o.seed,
        cases,
        problem: `the fuzzing process ${how} with case(s) ${cases.join(', ') || 'none'} in flight; replay one with: node test/tools/fuzz-interface.js --seed ${o.seed} --case ${cases[0] ?? 'I'}`,
        stderrTail: tail(errFile, 40),
      });
    }
    fs.rmSync(dir, { recursive: true, force: true });
    report(summary, o);
    process.exitCode = summary.failureCount === 0 && code === 0 ? 0 : 1;
  });
}

function inFlightCases(journal) {
  const open = new Set();
  let text = '';
  try {
    text = fs.readFileSync(journal, 'utf8');
  } catch {}
  for (const line of text.split('\n')) {
    const [k, i] = line.split(' ');
    if (k === 's') open.add(Number(i));
    else if (k === 'e') open.delete(Number(i));
  }
  return [...open];
}

function tail(file, lines) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

function report(s, o) {
  if (s.calls !== undefined) {
    const by = Object.entries(s.byFunction).map(([k, v]) => `${k} ${v}`).join(', ');
    console.log(`fuzz-interface: seed ${s.seed}: ${s.calls} calls in ${s.elapsedSec.toFixed(1)} s (${by});` +
      ` threw ${s.outcomes.threw}, returned ${s.outcomes.returned}, resolved ${s.outcomes.resolved}, rejected ${s.outcomes.rejected};` +
      ` ${s.measurements} measurements on the rig (${s.measurementsResolved} resolved, ${s.measurementsHardware} hardware rejections,` +
      ` ${s.skippedMeasurements} left out while the rig was busy); ${s.otherListings} device lists and ${s.refDropped} references changed by refused probe connections;` +
      ` ${s.failureCount} failures`);
  }
  for (const f of s.failures) {
    console.log(`  FAIL seed ${f.seed} case ${f.case ?? f.cases}: ${f.fn ?? ''}${f.args ?? ''} ${f.problem}`);
    if (f.stderrTail) console.log(f.stderrTail.replace(/^/gm, '    | '));
  }
  if (o.json) console.log(JSON.stringify(s));
}

// ---------------------------------------------------------------- main

if (require.main === module) {
  const argv = process.argv.slice(2);
  const o = parseOptions(argv);
  if (o.child) {
    runChild(o).catch((e) => {
      process.stderr.write(`${e.stack}\n`);
      process.exit(2);
    });
  } else {
    runParent(o, argv).catch((e) => {
      console.error(e);
      process.exitCode = 2;
    });
  }
}

module.exports = { makeCase, expect, caseRandom };
