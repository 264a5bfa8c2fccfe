#include "addon/promise_job.h"

#include <mutex>
#include <thread>
#include <utility>

#include "addon/conventions.h"

namespace quorvex::addon {

namespace {

constexpr napi_type_tag kJobHandleTag = {0x7175'6f72'7665'786aULL, 0x6f62'2068'616e'646cULL};

void forget(napi_env, void* data, void*) {
  auto* link = static_cast<std::shared_ptr<JobLink>*>(data);
  {
    std::lock_guard<std::mutex> lock((*link)->mutex);
    (*link)->function = nullptr;
  }
  delete link;
}

}  // namespace

void makeLinkFunction(Napi::Env env, const std::shared_ptr<JobLink>& link, napi_value callback,
                      const char* name, void* context, napi_threadsafe_function_call_js call) {
  auto* held = new std::shared_ptr<JobLink>(link);
  const napi_status status =
      napi_create_threadsafe_function(env, callback, nullptr, Napi::String::New(env, name), 0, 1,
                                      held, forget, context, call, &link->function);
  if (status != napi_ok) {
    delete held;
    NAPI_THROW_IF_FAILED_VOID(env, status);
  }
}

Napi::Value handleOf(Napi::Env env, std::shared_ptr<JobControl> control) {
  auto handle = Napi::External<std::shared_ptr<JobControl>>::New(
      env, new std::shared_ptr<JobControl>(std::move(control)),
      [](Napi::Env, std::shared_ptr<JobControl>* p) { delete p; });
  NAPI_THROW_IF_FAILED(env, napi_type_tag_object(env, handle, &kJobHandleTag), Napi::Value());
  return handle;
}

std::shared_ptr<JobControl> controlOf(const Napi::Value& handle) {
  bool tagged = false;
  if (handle.IsExternal())
    NAPI_THROW_IF_FAILED(handle.Env(),
                         napi_check_object_type_tag(handle.Env(), handle, &kJobHandleTag, &tagged),
                         nullptr);
  if (!tagged) throw Napi::TypeError::New(handle.Env(), "not a job handle");
  return *handle.As<Napi::External<std::shared_ptr<JobControl>>>().Data();
}

void PromiseJob::start(Napi::Env env) {
  auto link = std::make_shared<JobLink>();
  makeLinkFunction(env, link, nullptr, "quorvex job", nullptr, deliver);
  try {
    std::thread([self = shared_from_this(), link] { self->run(*link); }).detach();
  } catch (...) {
    napi_release_threadsafe_function(link->function, napi_tsfn_abort);
    throw;
  }
}

void PromiseJob::run(JobLink& link) {
  try {
    if (cancel_->cancelled()) {
      Skipped();
      throw Cancelled();
    }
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
