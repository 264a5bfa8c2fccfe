'use strict';
// Streams that run until stopped (QuorvexMeasure.node's stream jobs), as
// async iterables of frames: the native job keeps a bounded queue of frames
// and tells `onReady` when some wait; next() takes the oldest. A consumer
// slower than the stream loses the oldest frames, counted in each frame's
// `drops`. stop() (or return(), which `for await` calls on break) ends the
// stream; an AbortSignal ends it with an AbortError.

const { abortError, checkSignal, watchAbort } = require('./job');

const DONE = Object.freeze({ value: undefined, done: true });

// `start(onReady)` starts the native stream and returns its handle.
function frameStream(binding, start, signal, text) {
  checkSignal(signal);
  if (signal && signal.aborted) throw abortError(signal, text);
  const waiters = []; // {resolve, reject} of next() calls waiting for a frame
  let ended = null; // once the native side has ended: {error}
  let stopping = false;
  let aborted = false;
  const closed = []; // stop()'s promises, resolved at the end
  let unwatch = () => {};

  const finish = (error) => {
    if (ended) return;
    ended = { error };
    unwatch();
    for (const w of waiters.splice(0)) error ? w.reject(error) : w.resolve(DONE);
    for (const resolve of closed.splice(0)) resolve();
  };
  const ending = (f) => (aborted ? abortError(signal, text) : f.error && !stopping ? new Error(f.error) : null);
  // Frames for those who wait; after a stop or an abort, frames are let go
  // of until the end arrives.
  const drain = () => {
    while (!ended && (waiters.length || stopping || aborted)) {
      const f = binding().pull(handle);
      if (f === null) return;
      if (f.done) return finish(ending(f));
      if (!stopping && !aborted) waiters.shift().resolve({ value: f, done: false });
    }
  };
  const handle = start(drain);
  if (signal) {
    unwatch = watchAbort(signal, () => {
      if (ended) return;
      aborted = true;
      binding().abort(handle);
      for (const w of waiters.splice(0)) w.reject(abortError(signal, text));
    });
  }

  const stream = {
    next() {
      if (ended) return ended.error ? Promise.reject(ended.error) : Promise.resolve(DONE);
      if (aborted) return Promise.reject(abortError(signal, text));
      if (stopping) return Promise.resolve(DONE);
      return new Promise((resolve, reject) => {
        waiters.push({ resolve, reject });
        drain();
      });
    },
    // Ends the stream; resolves once the device is let go of. Twice is once.
    stop() {
      if (ended) return Promise.resolve();
      if (!stopping) {
        stopping = true;
        for (const w of waiters.splice(0)) w.resolve(DONE);
        binding().abort(handle);
      }
      return new Promise((resolve) => {
        closed.push(resolve);
        drain();
      });
    },
    return() {
      return stream.stop().then(() => DONE);
    },
    [Symbol.asyncIterator]() {
      return stream;
    },
  };
  return stream;
}

module.exports = { frameStream };
