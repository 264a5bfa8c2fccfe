#include "addon/frame_stream.h"

#include <thread>
#include <utility>

#include "addon/conventions.h"
#include "addon/environment.h"

namespace quorvex::addon {

FrameStreamJob::FrameStreamJob(Napi::Env env, size_t capacity)
    : capacity_(capacity), link_(std::make_shared<JobLink>()) {
  abort = jobToken(env);
}

Napi::Value FrameStreamJob::start(Napi::Env env, Napi::Function onReady) {
  makeLinkFunction(env, link_, onReady, "quorvex stream", nullptr, deliver);
  Napi::Value handle = handleOf(env, shared_from_this());
  try {
    std::thread([self = shared_from_this(), link = link_] { self->run(*link); }).detach();
  } catch (...) {
    napi_release_threadsafe_function(link_->function, napi_tsfn_abort);
    throw;
  }
  return handle;
}

void FrameStreamJob::run(JobLink& link) {
  std::string error;
  try {
    if (!abort->cancelled())
      Run();
    else
      Skipped();
  } catch (const Cancelled&) {
  } catch (...) {
    error = errorText(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    // A stream stopped on purpose ends without an error, whatever its end.
    error_ = abort->cancelled() ? std::string() : error;
  }
  notify(link);
  std::lock_guard<std::mutex> lock(link.mutex);
  if (link.function == nullptr) return;
  napi_release_threadsafe_function(link.function, napi_tsfn_release);
  link.function = nullptr;
}

void FrameStreamJob::push(std::unique_ptr<StreamFrame> frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.size() >= capacity_) {
      frames_.pop_front();
      ++drops_;
    }
    frames_.push_back(std::move(frame));
  }
  notify(*link_);
}

void FrameStreamJob::notify(JobLink& link) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notified_) return;
    notified_ = true;
  }
  std::lock_guard<std::mutex> lock(link.mutex);
  if (link.function == nullptr) return;
  // The job outlives the call: the function's context holds it until the end.
  auto* self = new std::shared_ptr<FrameStreamJob>(shared_from_this());
  if (napi_call_threadsafe_function(link.function, self, napi_tsfn_nonblocking) != napi_ok)
    delete self;
}

void FrameStreamJob::deliver(napi_env env, napi_value callback, void*, void* data) {
  auto* job = static_cast<std::shared_ptr<FrameStreamJob>*>(data);
  if (env != nullptr && callback != nullptr && !isGoingAway(env)) {
    try {
      Napi::Function(env, callback).Call({});
    } catch (...) {
      // onReady is the package's own and does not throw; nothing to tell
    }
  }
  delete job;
}

Napi::Value FrameStreamJob::pull(Napi::Env env) {
  std::unique_ptr<StreamFrame> frame;
  uint64_t drops = 0;
  bool ended = false;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = false;
    if (!frames_.empty()) {
      frame = std::move(frames_.front());
      frames_.pop_front();
    }
    drops = drops_;
    ended = ended_;
    error = error_;
  }
  if (frame) return frame->toValue(env, drops);
  if (!ended) return env.Null();
  Napi::Object done = Napi::Object::New(env);
  done.Set("done", Napi::Boolean::New(env, true));
  done.Set("error", error.empty() ? env.Null() : Napi::String::New(env, error));
  return done;
}

}  // namespace quorvex::addon
