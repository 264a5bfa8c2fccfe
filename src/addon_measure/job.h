#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/pass_stream.h"
#include "common/cancel.h"

namespace quorvex::addon {

// What JavaScript may look at or change while a measurement runs: its
// progress and its abort. Shared by the worker and the handle JS holds.
struct MeasureJob {
  std::shared_ptr<CancelToken> abort;  // a child of the environment's token
  std::atomic<uint32_t> passes{1};
  std::atomic<uint32_t> accepted{0};  // passes that stand accepted
  std::mutex mutex;
  std::shared_ptr<PassStream> stream;  // the passes' stream, once started; under mutex
  std::string lastRejection;           // "pass N: reason", under mutex; empty while none

  // The pass under way and the fraction of it played; 0 and 0 before the stream starts.
  void progress(uint32_t& now, double& fraction) {
    std::shared_ptr<PassStream> s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = stream;
    }
    now = 0;
    fraction = 0.0;
    if (s) s->progress(now, fraction);
  }
};

Napi::Value measure(const Napi::CallbackInfo& info);
Napi::Value measureProgress(const Napi::CallbackInfo& info);
Napi::Value measureAbort(const Napi::CallbackInfo& info);
Napi::Value measureLimits(const Napi::CallbackInfo& info);
Napi::Value smooth(const Napi::CallbackInfo& info);
Napi::Value roomAcoustics(const Napi::CallbackInfo& info);
Napi::Value designCorrection(const Napi::CallbackInfo& info);
Napi::Value fitParametricEq(const Napi::CallbackInfo& info);
Napi::Value averageResponses(const Napi::CallbackInfo& info);

}  // namespace quorvex::addon
