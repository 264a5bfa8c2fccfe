#pragma once

// The shape every stream job shares: a job that runs until it is stopped
// and hands JavaScript a frame many times a second. Run() works on a thread
// of the job's own and pushes frames into a bounded queue; when the queue
// is full the oldest frame goes and a drop is counted, so a slow consumer
// costs frames, never memory, and the job never waits for it. A
// thread-safe function tells JavaScript (onReady) that frames wait or that
// the stream ended, at most once until JavaScript pulls; pull() hands over
// the oldest frame. Like a promise job, the job's abort token is a child of
// its environment's, raised by abort() (handleOf) and by the environment's
// teardown, and nothing is called into an environment that is going away.

#include <napi.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "addon/promise_job.h"
#include "common/cancel.h"

namespace quorvex::addon {

// One frame of a stream, built into a JavaScript value on pull; `drops`
// counts the frames lost so far.
class StreamFrame {
 public:
  virtual ~StreamFrame() = default;
  virtual Napi::Value toValue(Napi::Env env, uint64_t drops) const = 0;
};

class FrameStreamJob : public JobControl, public std::enable_shared_from_this<FrameStreamJob> {
 public:
  FrameStreamJob(Napi::Env env, size_t capacity);
  ~FrameStreamJob() override = default;

  // Starts the job's thread; `onReady` is called with no arguments on the
  // environment's thread. Returns the handle (see handleOf).
  Napi::Value start(Napi::Env env, Napi::Function onReady);

  // The oldest frame waiting; null when none waits; once the stream has
  // ended and every frame is pulled, {done: true, error} (error null when it
  // was stopped, else the failure's text).
  Napi::Value pull(Napi::Env env);

 protected:
  // The stream: returns when it was stopped (cancel()), throws when it failed.
  virtual void Run() = 0;
  // Cancelled before it ran: what it holds (its place in the device queue)
  // goes now, not when JavaScript lets go of its handle.
  virtual void Skipped() {}
  const CancelToken& cancel() const { return *abort; }
  void push(std::unique_ptr<StreamFrame> frame);

 private:
  void run(JobLink& link);
  void notify(JobLink& link);
  static void deliver(napi_env env, napi_value callback, void*, void* data);

  size_t capacity_;
  std::shared_ptr<JobLink> link_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<StreamFrame>> frames_;  // under mutex_
  uint64_t drops_ = 0;
  bool ended_ = false;
  bool notified_ = false;  // a call to onReady is on its way and nothing was pulled since
  std::string error_;
};

}  // namespace quorvex::addon
