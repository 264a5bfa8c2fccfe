'use strict';
// The package's long entries as promises: each native job starts with
// {promise, handle}; an AbortSignal given with it aborts the job (its handle)
// and rejects at once with an AbortError, whatever the native side is doing.

function abortError(signal, text = 'The operation was aborted') {
  const e = new DOMException(text, 'AbortError');
  if (signal && signal.reason !== undefined) Object.defineProperty(e, 'cause', { value: signal.reason });
  return e;
}

function isAbortSignal(v) {
  return v !== null && typeof v === 'object' && typeof v.aborted === 'boolean' && typeof v.addEventListener === 'function';
}

function checkSignal(signal) {
  if (signal !== undefined && !isAbortSignal(signal)) throw new TypeError('signal must be an AbortSignal');
}

// One 'abort' listener a signal, however many jobs share it: one each would
// pass EventTarget's limit of ten and print a warning. Returns the function
// that stops watching.
const watchers = new WeakMap(); // AbortSignal -> Set of callbacks
function watchAbort(signal, callback) {
  let callbacks = watchers.get(signal);
  if (!callbacks) {
    const fresh = new Set();
    signal.addEventListener(
      'abort',
      () => {
        for (const cb of [...fresh]) cb();
      },
      { once: true },
    );
    watchers.set(signal, (callbacks = fresh));
  }
  callbacks.add(callback);
  return () => callbacks.delete(callback);
}

// `start()` starts the native job and returns {promise, handle}; `abort`
// is the module file's abort(handle). A signal already aborted starts
// nothing.
function runJob(start, abort, signal, text) {
  checkSignal(signal);
  if (signal && signal.aborted) return Promise.reject(abortError(signal, text));
  const started = start();
  if (!signal) return started.promise;
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      unwatch();
      fn(value);
    };
    const unwatch = watchAbort(signal, () => {
      abort(started.handle);
      settle(reject, abortError(signal, text));
    });
    started.promise.then(
      (v) => settle(resolve, v),
      (e) => settle(reject, e),
    );
  });
}

module.exports = { abortError, isAbortSignal, checkSignal, watchAbort, runJob };
