#pragma once

// The shape both asynchronous entries share. The entry converts its
// arguments and creates the promise on the main thread, then hands native
// copies to the worker; Compute runs on a pool thread and touches no JS value;
// Resolve builds the result object back on the main thread. A failure is an
// exception escaping Compute, and rejects the promise with an Error carrying
// exactly its text. Work of an environment that goes away is cancelled
// (cancel()), and nothing is settled or thrown into it any more.

#include <napi.h>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "addon/conventions.h"
#include "addon/environment.h"

namespace quorvex::addon {

class PromiseWorker : public Napi::AsyncWorker {
 public:
  PromiseWorker(Napi::Env env, Napi::Promise::Deferred deferred)
      : Napi::AsyncWorker(env, "generic"), deferred_(deferred), cancel_(jobStarted(env)) {}

  // Whether the work may go to the pool now; asked on the environment's
  // thread until it says yes. Work that would only wait there (for a busy
  // device) says no.
  virtual bool mayStart() { return true; }

  // Set when work that waited to start has already failed (an abort): it
  // rejects on the environment's thread, without waiting for a pool thread.
  virtual std::optional<std::string> failedWhileWaiting() { return std::nullopt; }

  // Queues from the environment's thread; a failure rejects the promise.
  void queueOrReject(Napi::Env env) {
    std::optional<std::string> failure = failedWhileWaiting();
    if (!failure) {
      try {
        Queue();
        return;
      } catch (...) {
        failure = "unbekannter Fehler";
      }
    }
    jobEnded(env);
    try {
      Napi::HandleScope scope(env);
      deferred_.Reject(Napi::Error::New(env, *failure).Value());
    } catch (...) {
      // no promise can be settled: nothing is left to tell
    }
    delete this;  // never queued, so nothing else will destroy it
  }

 protected:
  virtual void Compute() = 0;
  virtual Napi::Value Result(Napi::Env env) = 0;

  // Raised when the environment that asked for this work goes away.
  const CancelToken& cancel() const { return *cancel_; }

 private:
  void Execute() final {
    try {
      if (cancel_->cancelled()) throw Cancelled();
      Compute();
      return;
    } catch (const std::bad_alloc&) {
      error_ = kOutOfMemory;
    } catch (const std::length_error&) {
      error_ = kOutOfMemory;
    } catch (const std::exception& e) {
      error_ = e.what();
    } catch (...) {
      error_ = "unbekannter Fehler";
    }
    failed_ = true;
  }

  // Replaces the base's completion, which throws (and so aborts the
  // process) when an environment torn down refuses to make the error.
  void OnWorkComplete(Napi::Env env, napi_status status) final {
    jobEnded(env);
    if (status != napi_cancelled && !isGoingAway(env)) settle(env);
    Destroy();
  }

  void settle(Napi::Env env) {
    try {
      Napi::HandleScope scope(env);
      if (failed_) {
        deferred_.Reject(Napi::Error::New(env, error_).Value());
        return;
      }
      try {
        deferred_.Resolve(Result(env));
      } catch (const Napi::Error& error) {
        deferred_.Reject(error.Value());
      } catch (const std::bad_alloc&) {
        deferred_.Reject(Napi::Error::New(env, kOutOfMemory).Value());
      } catch (const std::exception& e) {
        deferred_.Reject(Napi::Error::New(env, e.what()).Value());
      }
    } catch (...) {
      // no promise can be settled: nothing is left to tell
    }
  }

  Napi::Promise::Deferred deferred_;
  std::shared_ptr<CancelToken> cancel_;
  bool failed_ = false;
  std::string error_;
};

// Steps 2 to 5 of every asynchronous entry: the promise, the worker that
// owns the converted inputs, queueing (now, or once the worker may start),
// and the promise value returned.
template <typename Worker, typename... Inputs>
Napi::Value queuePromiseWorker(Napi::Env env, Inputs&&... inputs) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  auto* worker = new Worker(env, deferred, std::forward<Inputs>(inputs)...);
  if (!worker->mayStart()) {
    queueWhenReady(
        env, [worker] { return worker->mayStart(); }, [worker, env] { worker->queueOrReject(env); },
        [worker] { delete worker; });
    return deferred.Promise();
  }
  try {
    worker->Queue();
  } catch (...) {
    jobEnded(env);
    delete worker;  // never queued, so nothing else will destroy it
    throw;
  }
  return deferred.Promise();
}

}  // namespace quorvex::addon
