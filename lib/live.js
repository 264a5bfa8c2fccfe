'use strict';
// What runs live, until stopped, on the module file's stream jobs:
// monitorLevels(), an input level meter.

const { frameStream } = require('./stream');

const METER = { inputChannel: 1, sampleRate: 48000, framesPerSecond: 10 };
const METER_KEYS = new Set(['input', 'signal', ...Object.keys(METER)]);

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

  return { monitorLevels };
};
