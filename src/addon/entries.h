#pragma once

#include <napi.h>

namespace quorvex::addon {

// The four exported functions, registered in this order.
Napi::Value getAudioDevices(const Napi::CallbackInfo& info);
Napi::Value startSweep(const Napi::CallbackInfo& info);
Napi::Value computeWavelet(const Napi::CallbackInfo& info);
Napi::Value generateFirLite(const Napi::CallbackInfo& info);

}  // namespace quorvex::addon
