#include "addon/promise_job.h"

#include <mutex>
#include <thread>

#include "addon/conventions.h"

namespace quorvex::addon {

// The job's thread and the thread-safe function that carries the job back:
// the function is null once Node-API has let go of it (its finalizer ran
// with the environment's teardown) or the thread has released it.
struct PromiseJob::Link {
  std::mutex mutex;
  napi_threadsafe_function function = nullptr;
};

namespace {

void forget(napi_env, void* data, void*) {
  auto* link = static_cast<std::shared_ptr<PromiseJob::Link>*>(data);
  {
    std::lock_guard<std::mutex> lock((*link)->mutex);
    (*link)->function = nullptr;
  }
  delete link;
}

}  // namespace

void PromiseJob::start(Napi::Env env) {
  auto link = std::make_shared<Link>();
  auto* held = new std::shared_ptr<Link>(link);
  const Napi::String name = Napi::String::New(env, "quorvex job");
  const napi_status status = napi_create_threadsafe_function(
      env, nullptr, nullptr, name, 0, 1, held, forget, held, deliver, &link->function);
  if (status != napi_ok) {
    delete held;
    NAPI_THROW_IF_FAILED_VOID(env, status);
  }
  try {
    std::thread([self = shared_from_this(), link] { self->run(*link); }).detach();
  } catch (...) {
    napi_release_threadsafe_function(link->function, napi_tsfn_abort);
    throw;
  }
}

void PromiseJob::run(Link& link) {
  try {
    if (cancel_->cancelled()) throw Cancelled();
    Compute();
  } catch (...) {
    failed_ = true;
    error_ = errorText(std::current_exception());
  }
  std::lock_guard<std::mutex> lock(link.mutex);
  if (link.function == nullptr) return;  // the environment is gone
  auto* self = new std::shared_ptr<PromiseJob>(shared_from_this());
  if (napi_call_threadsafe_function(link.function, self, napi_tsfn_nonblocking) != napi_ok)
    delete self;
  napi_release_threadsafe_function(link.function, napi_tsfn_release);
  link.function = nullptr;
}

void PromiseJob::deliver(napi_env env, napi_value, void*, void* data) {
  auto* job = static_cast<std::shared_ptr<PromiseJob>*>(data);
  // No environment: it is being torn down with the job still queued.
  if (env != nullptr && !isGoingAway(env)) (*job)->settle(Napi::Env(env));
  delete job;
}

void PromiseJob::settle(Napi::Env env) {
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
    } catch (...) {
      deferred_.Reject(Napi::Error::New(env, errorText(std::current_exception())).Value());
    }
  } catch (...) {
    // no promise can be settled: nothing is left to tell
  }
}

}  // namespace quorvex::addon
