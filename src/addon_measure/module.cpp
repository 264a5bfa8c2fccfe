/*
 * Registers a Node addon whose functions are thin lambdas: each passes its call info to catchAll
 * together with the quorvex::addon function that does the work. Setup comes first, on the
 * environment and the exports object, and the named functions are added after it. The lambdas
 * capture nothing, so this code keeps no state of its own between calls.
 */
#include <napi.h>

#include "addon/conventions.h"
#include "addon/environment.h"
#include "addon_measure/job.h"

namespace {

using quorvex::addon::catchAll;
using quorvex::addon::exportFunction;

// The measurement module, a file of its own beside QuorvexProfiler.node;
// index.js wraps these into measure(), smooth(), roomAcoustics() and the
// room-correction functions.
Napi::Object init(Napi::Env env, Napi::Object exports) {
  // Both setup calls finish before init returns, so script cannot reach an export until they have
  // run.
  quorvex::addon::attachEnvironment(env);
  quorvex::addon::takeOverDeviceQueue(env, exports);
  exportFunction(env, exports, "measure", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::measure);
  });
  exportFunction(env, exports, "progress", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::measureProgress);
  });
  exportFunction(env, exports, "abort", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::measureAbort);
  });
  exportFunction(env, exports, "limits", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::measureLimits);
  });
  exportFunction(env, exports, "smooth", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::smooth);
  });
  exportFunction(env, exports, "roomAcoustics", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::roomAcoustics);
  });
  exportFunction(env, exports, "designCorrection", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::designCorrection);
  });
  exportFunction(env, exports, "fitParametricEq", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::fitParametricEq);
  });
  exportFunction(env, exports, "averageResponses", [](const Napi::CallbackInfo& info) {
    return catchAll(info, quorvex::addon::averageResponses);
  });
  // Node makes the returned object the result of require().
  return exports;
}

}  // namespace

// init runs again for each environment that loads the addon, such as a worker thread.
NODE_API_MODULE(QuorvexMeasure, init)
