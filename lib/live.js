'use strict';
// What runs live, until stopped, on the module file's stream jobs:
// monitorLevels(), an input level meter, and live(), the live analysis.

const { frameStream } = require('./stream');
const { toFloat64 } = require('./measure');

const METER = { inputChannel: 1, sampleRate: 48000, framesPerSecond: 10 };
const METER_KEYS = new Set(['input', 'signal', ...Object.keys(METER)]);
const LIVE = { inputChannel: 1, level: -20, sampleRate: 48000, bands: 3, weighting: 'Z', timeWeighting: 'fast', averaging: 16, averagingSec: 2, framesPerSecond: 10 };
const LIVE_KEYS = new Set(['input', 'output', 'outputChannels', 'stimulus', 'referenceChannel', 'calibration', 'signal', ...Object.keys(LIVE)]);

module.exports = function liveApi(binding, limits) {
  // Peak and rms of the input channels, a few times a second, as an async
  // iterable of {time, channels: [{peakDbFS, rmsDbFS, clipped}], drops}.
  function monitorLevels(options) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object with input');
    for (const key of Object.keys(options)) {
      if (!METER_KEYS.has(key)) throw new TypeError(`${key} is not an option of monitorLevels()`);
    }
    const o = { ...METER };
    for (const [k, v] of Object.entries(options)) if (v !== undefined) o[k] = v;
    if (!(Number.isInteger(o.input) && o.input >= 0 && o.input <= 0xffffffff)) {
      throw new TypeError(`input must be a device ID (an integer from getAudioDevices), not ${String(o.input)}`);
    }
    const channels = Array.isArray(o.inputChannel) ? o.inputChannel : [o.inputChannel];
    if (channels.length === 0) throw new TypeError('inputChannel must be a channel or an array of channels');
    for (const c of channels) limits.check('channel', c, 'inputChannel', ' (1 is the first channel)');
    limits.check('sampleRate', o.sampleRate);
    limits.check('framesPerSecond', o.framesPerSecond);
    const b = binding();
    const request = { input: o.input, inputChannels: Float64Array.from(channels), sampleRate: o.sampleRate, framesPerSecond: o.framesPerSecond };
    return frameStream(binding, (onReady) => b.monitorLevels(request, onReady), o.signal, 'The level meter was aborted');
  }

  // The live analysis: a sound level meter and a real-time analyzer on the
  // microphone, and, with a reference (the stimulus as played, or an input
  // channel carrying the program), the transfer function with its
  // coherence, as an async iterable of frames.
  function live(options) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object with input');
    for (const key of Object.keys(options)) {
      if (!LIVE_KEYS.has(key)) throw new TypeError(`${key} is not an option of live()`);
    }
    const o = { ...LIVE };
    for (const [k, v] of Object.entries(options)) if (v !== undefined) o[k] = v;
    const device = (name) => {
      if (!(Number.isInteger(o[name]) && o[name] >= 0 && o[name] <= 0xffffffff)) throw new TypeError(`${name} must be a device ID (an integer from getAudioDevices), not ${String(o[name])}`);
      return o[name];
    };
    const request = { input: device('input') };
    request.inputChannel = limits.check('channel', o.inputChannel, 'inputChannel', ' (1 is the first channel)');
    if (o.output !== undefined) {
      request.output = device('output');
      const channels = o.outputChannels === undefined ? [1] : o.outputChannels;
      if (!Array.isArray(channels) || channels.length === 0) throw new TypeError('outputChannels must be a non-empty array of channels');
      for (const c of channels) limits.check('channel', c, 'outputChannels', ' (1 is the first channel)');
      request.outputChannels = Float64Array.from(channels);
      const stimulus = o.stimulus === undefined ? 'pink' : o.stimulus;
      if (!['pink', 'periodic-pink', 'none'].includes(stimulus)) throw new TypeError(`stimulus must be 'pink', 'periodic-pink' or 'none', not ${String(stimulus)}`);
      request.stimulus = stimulus;
      request.level = limits.check('level', o.level, 'level', ' (the stimulus rms)');
      if (stimulus === 'none') {
        delete request.output;
        if (o.referenceChannel === undefined) throw new TypeError("stimulus 'none' plays nothing: give a referenceChannel that carries the program, or leave output out");
      }
    } else if (o.stimulus !== undefined || o.outputChannels !== undefined) {
      throw new TypeError('stimulus and outputChannels go with output, the device that plays the stimulus');
    }
    if (o.referenceChannel !== undefined) {
      request.referenceChannel = limits.check('channel', o.referenceChannel, 'referenceChannel', ' (1 is the first channel)');
      if (request.referenceChannel === request.inputChannel) throw new RangeError('referenceChannel must be another channel than inputChannel');
    }
    request.sampleRate = limits.check('sampleRate', o.sampleRate);
    if (![1, 3, 6, 12, 24].includes(o.bands)) throw new TypeError(`bands must be 1, 3, 6, 12 or 24 (to an octave), not ${String(o.bands)}`);
    request.bands = o.bands;
    if (!['A', 'C', 'Z'].includes(o.weighting)) throw new TypeError(`weighting must be 'A', 'C' or 'Z', not ${String(o.weighting)}`);
    request.weighting = o.weighting;
    if (!['fast', 'slow'].includes(o.timeWeighting)) throw new TypeError(`timeWeighting must be 'fast' or 'slow', not ${String(o.timeWeighting)}`);
    request.timeWeighting = o.timeWeighting;
    request.framesPerSecond = limits.check('framesPerSecond', o.framesPerSecond);
    if (o.averaging === 'exponential') {
      request.averages = 0;
      if (!(typeof o.averagingSec === 'number' && o.averagingSec >= 0.1 && o.averagingSec <= 60)) throw new RangeError(`averagingSec must be a time constant from 0.1 to 60 s, not ${String(o.averagingSec)}`);
      request.averagingSec = o.averagingSec;
    } else if (Number.isInteger(o.averaging) && o.averaging >= 1 && o.averaging <= 256) {
      request.averages = o.averaging;
      request.averagingSec = o.averagingSec;
    } else {
      throw new TypeError(`averaging must be a count of blocks from 1 to 256, or 'exponential', not ${String(o.averaging)}`);
    }
    if (o.calibration !== undefined) {
      const cal = o.calibration;
      if (cal === null || typeof cal !== 'object') throw new TypeError('calibration must be {freqs, db, sensitivityDbFS?} (see parseCalibration)');
      if (cal.freqs !== undefined || cal.db !== undefined) {
        request.calibrationFreqs = toFloat64('calibration.freqs', cal.freqs);
        request.calibrationDb = toFloat64('calibration.db', cal.db);
        if (request.calibrationFreqs.length !== request.calibrationDb.length || request.calibrationFreqs.length < 2) throw new RangeError('calibration.freqs and calibration.db must be two or more points, as many of each');
      }
      if (cal.sensitivityDbFS !== undefined) {
        if (!(typeof cal.sensitivityDbFS === 'number' && cal.sensitivityDbFS >= -100 && cal.sensitivityDbFS <= 0)) {
          throw new RangeError(`calibration.sensitivityDbFS must be the level in dBFS that 94 dB SPL reads, -100 to 0, not ${String(cal.sensitivityDbFS)}`);
        }
        request.splOffsetDb = 94 - cal.sensitivityDbFS;
      }
    }
    const b = binding();
    return frameStream(binding, (onReady) => b.live(request, onReady), o.signal, 'The live analysis was aborted');
  }

  return { monitorLevels, live };
};
