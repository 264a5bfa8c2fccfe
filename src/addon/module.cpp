#include <napi.h>

#include "addon/conventions.h"
#include "addon/entries.h"
#include "addon/environment.h"

namespace {

using quorvex::addon::catchAll;
using quorvex::addon::exportFunction;
using quorvex::addon::passThrough;

// Registration runs once per JS environment: the environment's cancel
// state, the device queue handed to the loader, then four fresh function
// objects.
Napi::Object init(Napi::Env env, Napi::Object exports) {
  quorvex::addon::attachEnvironment(env);
  quorvex::addon::handOverDeviceQueue(env, exports);
  exportFunction(env, exports, "getAudioDevices", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::getAudioDevices);
  });
  exportFunction(env, exports, "startSweep", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::startSweep);
  });
  exportFunction(env, exports, "computeWavelet", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::computeWavelet);
  });
  exportFunction(env, exports, "generateFirLite", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::generateFirLite);
  });
  return exports;
}

}  // namespace

NODE_API_MODULE(QuorvexProfiler, init)
