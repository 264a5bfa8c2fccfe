'use strict';
// roomAcoustics(): reverberation, clarity and decay per octave or
// third-octave band from an impulse response (QuorvexMeasure.node), a job
// of its own: a promise. The figures and their refusals come from the
// native analysis; this file checks the argument types and the options.

const { toFloat64 } = require('./measure');
const { runJob, checkSignal } = require('./job');

const BANDS = { octave: false, third: true };

module.exports = function acousticsApi(binding) {
  function roomAcoustics(ir, sampleRate, options = {}) {
    ir = toFloat64('ir', ir);
    if (typeof sampleRate !== 'number') throw new TypeError('sampleRate must be a number of samples per second');
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    for (const key of Object.keys(options)) {
      if (!['bands', 'start', 'signal'].includes(key)) throw new TypeError(`${key} is not an option of roomAcoustics()`);
    }
    const { bands = 'octave', start = 'iso', signal } = options;
    if (!Object.hasOwn(BANDS, bands)) throw new TypeError(`bands must be 'octave' or 'third', not ${String(bands)}`);
    if (start !== 'iso' && !(Number.isSafeInteger(start) && start >= 0)) {
      throw new TypeError(`start must be 'iso' or a sample index (an integer from 0), not ${String(start)}`);
    }
    checkSignal(signal);
    const b = binding();
    return runJob(() => b.roomAcoustics(ir, sampleRate, BANDS[bands], start === 'iso' ? -1 : start), (h) => b.abort(h), signal, 'The analysis was aborted');
  }

  return { roomAcoustics };
};
