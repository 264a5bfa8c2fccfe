#include <napi.h>

#include "addon/conventions.h"
#include "addon/entries.h"

namespace {

using quorvex::addon::catchAll;
using quorvex::addon::passThrough;

// Registration runs once per JS environment; the module keeps no state of
// its own, so each environment just gets four fresh function objects.
Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto add = [&](const char* name, Napi::Value (*wrapped)(const Napi::CallbackInfo&)) {
    exports.Set(name, Napi::Function::New(env, wrapped));
  };
  add("getAudioDevices", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::getAudioDevices);
  });
  add("startSweep", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::startSweep);
  });
  add("computeWavelet", [](const Napi::CallbackInfo& info) {
    return passThrough(info, quorvex::addon::computeWavelet);
  });
  add("generateFirLite", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::generateFirLite);
  });
  return exports;
}

}  // namespace

NODE_API_MODULE(QuorvexProfiler, init)
