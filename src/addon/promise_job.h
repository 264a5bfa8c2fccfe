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
#include <mutex>
#include <string>
#include <utility>

#include "addon/conventions.h"
#include "addon/environment.h"
#include "common/cancel.h"

namespace quorvex::addon {

// A job thread's way back to its environment: a thread-safe function, null
// once Node-API has let go of it (its finalizer ran with the environment's
// teardown) or the thread has released it. Shared by the thread and the
// function's finalizer; `makeLinkFunction` creates the function with
// `callback` (may be empty) and `call`, the job's context `context`.
struct JobLink {
  std::mutex mutex;
  napi_threadsafe_function function = nullptr;
};
void makeLinkFunction(Napi::Env env, const std::shared_ptr<JobLink>& link, napi_value callback,
                      const char* name, void* context, napi_threadsafe_function_call_js call);

// What JavaScript holds of a running job, through its handle: its abort,
// and whatever else the job shares (a measurement's progress). The abort
// token is the job's own, a child of its environment's.
struct JobControl {
  virtual ~JobControl() = default;
  std::shared_ptr<CancelToken> abort;
};

// A handle JavaScript can hold and give back (an External of a type of its
// own); controlOf throws a TypeError for any other value.
Napi::Value handleOf(Napi::Env env, std::shared_ptr<JobControl> control);
std::shared_ptr<JobControl> controlOf(const Napi::Value& handle);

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

  const std::shared_ptr<CancelToken>& token() const { return cancel_; }

 protected:
  virtual void Compute() = 0;
  // Cancelled before it ran: what it holds (its place in the device queue)
  // goes now, not when JavaScript lets go of its handle.
  virtual void Skipped() {}
  virtual Napi::Value Result(Napi::Env env) = 0;

  // Raised when the environment that asked for this work goes away.
  const CancelToken& cancel() const { return *cancel_; }
  const std::shared_ptr<CancelToken>& cancelToken() const { return cancel_; }

 private:
  void run(JobLink& link);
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

// The same for a job JavaScript may abort: {promise, handle}, the handle
// holding `control`, whose abort becomes the job's own token.
template <typename Job, typename... Inputs>
Napi::Object startControlledJob(Napi::Env env, std::shared_ptr<JobControl> control,
                                Inputs&&... inputs) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  auto job = std::make_shared<Job>(env, deferred, std::forward<Inputs>(inputs)...);
  control->abort = job->token();
  Napi::Object out = Napi::Object::New(env);
  out.Set("handle", handleOf(env, control));
  job->start(env);
  out.Set("promise", deferred.Promise());
  return out;
}

}  // namespace quorvex::addon
