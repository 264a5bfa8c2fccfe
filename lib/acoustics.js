'use strict';
// roomAcoustics(): reverberation, clarity and decay per octave or
// third-octave band from an impulse response (QuorvexMeasure.node). The
// figures and their refusals come from the native analysis; this file checks
// the argument types and the options.

const { toFloat64 } = require('./measure');

const BANDS = { octave: false, third: true };

module.exports = function acousticsApi(binding) {
  function roomAcoustics(ir, sampleRate, options = {}) {
    ir = toFloat64('ir', ir);
    if (typeof sampleRate !== 'number') throw new TypeError('sampleRate must be a number of samples per second');
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    for (const key of Object.keys(options)) {
      if (key !== 'bands' && key !== 'start') throw new TypeError(`${key} is not an option of roomAcoustics()`);
    }
    const { bands = 'octave', start = 'iso' } = options;
    if (!Object.hasOwn(BANDS, bands)) throw new TypeError(`bands must be 'octave' or 'third', not ${String(bands)}`);
    if (start !== 'iso' && !(Number.isSafeInteger(start) && start >= 0)) {
      throw new TypeError(`start must be 'iso' or a sample index (an integer from 0), not ${String(start)}`);
    }
    return binding().roomAcoustics(ir, sampleRate, BANDS[bands], start === 'iso' ? -1 : start);
  }

  return { roomAcoustics };
};
