#pragma once

// The shape both asynchronous entries share. The entry converts its
// arguments and creates the promise on the main thread, then hands native
// copies to the worker; Compute runs on a pool thread and touches no JS value;
// Resolve builds the result object back on the main thread. A failure is an
// error text (SetError) or an exception escaping Compute, and rejects the
// promise with an Error carrying exactly that text.

#include <napi.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "addon/conventions.h"

namespace quorvex::addon {

class PromiseWorker : public Napi::AsyncWorker {
 public:
  PromiseWorker(Napi::Env env, Napi::Promise::Deferred deferred)
      : Napi::AsyncWorker(env, "generic"), deferred_(deferred) {}

 protected:
  virtual void Compute() = 0;
  virtual Napi::Value Result(Napi::Env env) = 0;

 private:
  void Execute() final {
    try {
      Compute();
    } catch (const std::bad_alloc&) {
      SetError(kOutOfMemory);
    } catch (const std::length_error&) {
      SetError(kOutOfMemory);
    }
    // Every other standard exception is turned into the error text by the base.
  }

  void OnOK() final {
    try {
      deferred_.Resolve(Result(Env()));
    } catch (const Napi::Error& error) {
      OnError(error);
    }
  }

  // A worker thread terminated with this call in flight still completes it
  // during its teardown, when no promise can be settled any more; an
  // exception escaping here would abort the whole process.
  void OnError(const Napi::Error& error) final {
    try {
      deferred_.Reject(error.Value());
    } catch (const Napi::Error&) {
    }
  }

  Napi::Promise::Deferred deferred_;
};

// Steps 2 to 5 of every asynchronous entry: the promise, the worker that
// owns the converted inputs, queueing, and the promise value returned.
template <typename Worker, typename... Inputs>
Napi::Value queuePromiseWorker(Napi::Env env, Inputs&&... inputs) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  auto* worker = new Worker(env, deferred, std::forward<Inputs>(inputs)...);
  try {
    worker->Queue();
  } catch (...) {
    delete worker;  // never queued, so nothing else will destroy it
    throw;
  }
  return deferred.Promise();
}

}  // namespace quorvex::addon
