#pragma once

#include <napi.h>

namespace quorvex::addon {

// The entries of QuorvexMeasure.node, which the package's JavaScript wraps
// into its API. Each long one starts a job and returns {promise, handle}
// (a stream: its handle); abort(handle) stops any of them.
Napi::Value measure(const Napi::CallbackInfo& info);
Napi::Value measureProgress(const Napi::CallbackInfo& info);
Napi::Value abortJob(const Napi::CallbackInfo& info);
Napi::Value limits(const Napi::CallbackInfo& info);
Napi::Value smooth(const Napi::CallbackInfo& info);
Napi::Value roomAcoustics(const Napi::CallbackInfo& info);
Napi::Value designCorrection(const Napi::CallbackInfo& info);
Napi::Value fitParametricEq(const Napi::CallbackInfo& info);
Napi::Value averageResponses(const Napi::CallbackInfo& info);
Napi::Value roomResponse(const Napi::CallbackInfo& info);
Napi::Value alignChannels(const Napi::CallbackInfo& info);
Napi::Value alignSubwoofer(const Napi::CallbackInfo& info);
Napi::Value alignSubwoofers(const Napi::CallbackInfo& info);
Napi::Value listAudioDevices(const Napi::CallbackInfo& info);
Napi::Value monitorLevels(const Napi::CallbackInfo& info);
Napi::Value live(const Napi::CallbackInfo& info);
Napi::Value pullFrame(const Napi::CallbackInfo& info);

}  // namespace quorvex::addon
