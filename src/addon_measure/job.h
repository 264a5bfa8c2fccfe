#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "measure/capture.h"

namespace quorvex::addon {

// What JavaScript may look at or change while a measurement runs: its
// progress and its abort. Shared by the worker and the handle JS holds.
struct MeasureJob {
  std::shared_ptr<CancelToken> abort;  // a child of the environment's token
  std::atomic<uint32_t> pass{0};       // attempt under way, from 0
  std::atomic<uint32_t> passes{1};
  std::atomic<uint32_t> accepted{0};  // passes that stand accepted
  std::mutex mutex;
  std::shared_ptr<CaptureJob> stream;  // the pass playing now (or last played), under mutex
  std::string lastRejection;           // "pass N: reason", under mutex; empty while none

  // Fraction of the current pass played, 0 before its stream starts.
  double fraction() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stream || stream->length() == 0) return 0.0;
    return static_cast<double>(stream->position()) / static_cast<double>(stream->length());
  }
};

Napi::Value measure(const Napi::CallbackInfo& info);
Napi::Value measureProgress(const Napi::CallbackInfo& info);
Napi::Value measureAbort(const Napi::CallbackInfo& info);
Napi::Value smooth(const Napi::CallbackInfo& info);
Napi::Value roomAcoustics(const Napi::CallbackInfo& info);
Napi::Value designCorrection(const Napi::CallbackInfo& info);
Napi::Value fitParametricEq(const Napi::CallbackInfo& info);
Napi::Value averageResponses(const Napi::CallbackInfo& info);

}  // namespace quorvex::addon
