#pragma once

// The shape every asynchronous entry shares. The entry converts its
// arguments and creates the promise on the environment's thread, then hands
// native copies to the job; Compute runs on a thread of the job's own and
// touches no JS value; Result builds the result back on the environment's
// thread, where a thread-safe function brings the settled job. A failure is
// an exception escaping Compute, and rejects the promise with an Error
// carrying exactly its text. Nothing waits for the job: a job of an
// environment that goes away is cancelled (cancel()) and settles nothing.

#include <napi.h>

#include <memory>
#include <string>
#include <utility>

#include "addon/conventions.h"
#include "addon/environment.h"
#include "common/cancel.h"

namespace quorvex::addon {

class PromiseJob : public std::enable_shared_from_this<PromiseJob> {
 public:
  PromiseJob(Napi::Env env, Napi::Promise::Deferred deferred)
      : deferred_(deferred), cancel_(jobToken(env)) {}
  virtual ~PromiseJob() = default;
  PromiseJob(const PromiseJob&) = delete;
  PromiseJob& operator=(const PromiseJob&) = delete;

  // Starts the job's thread; throws when it cannot (the promise is then
  // never settled, and the entry throws instead).
  void start(Napi::Env env);

  struct Link;  // the thread's way back, shared with the thread-safe function

 protected:
  virtual void Compute() = 0;
  virtual Napi::Value Result(Napi::Env env) = 0;

  // Raised when the environment that asked for this work goes away.
  const CancelToken& cancel() const { return *cancel_; }
  const std::shared_ptr<CancelToken>& cancelToken() const { return cancel_; }

 private:
  void run(Link& link);
  void settle(Napi::Env env);
  static void deliver(napi_env env, napi_value, void*, void* data);

  Napi::Promise::Deferred deferred_;
  std::shared_ptr<CancelToken> cancel_;
  bool failed_ = false;
  std::string error_;
};

// The promise, the job that owns the converted inputs, its thread, and the
// promise value returned.
template <typename Job, typename... Inputs>
Napi::Value startPromiseJob(Napi::Env env, Inputs&&... inputs) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  std::make_shared<Job>(env, deferred, std::forward<Inputs>(inputs)...)->start(env);
  return deferred.Promise();
}

}  // namespace quorvex::addon
