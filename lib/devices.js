'use strict';
// listAudioDevices(): the device listing as a job of the module file's own
// (a promise), which a slow audio service cannot hold the JavaScript thread
// with; getAudioDevices() keeps its synchronous contract.

const { runJob } = require('./job');

module.exports = function devicesApi(binding) {
  function listAudioDevices(options = {}) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    for (const key of Object.keys(options)) {
      if (key !== 'signal') throw new TypeError(`${key} is not an option of listAudioDevices()`);
    }
    const b = binding();
    return runJob(() => b.listAudioDevices(), (h) => b.abort(h), options.signal, 'The listing was aborted').then((r) => {
      if (r.timedOut) process.emitWarning('the audio service did not answer within 3 s: no devices listed', { code: 'QUORVEX_AUDIO_SERVICE' });
      return r.devices;
    });
  }
  return { listAudioDevices };
};
