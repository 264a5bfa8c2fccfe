/*
 * Fills the exports object when Node loads the addon. Setup for the environment and the device
 * queue comes first, then one table of name and callback pairs is walked to export the functions.
 * No measuring or analysis runs during loading.
 */
#include <napi.h>

#include "addon/conventions.h"
#include "addon/environment.h"
#include "addon_measure/entries.h"

namespace {

using quorvex::addon::exportFunction;

// The measurement module, a file of its own beside QuorvexProfiler.node;
// the package's JavaScript (lib/) wraps these into its API.
Napi::Object init(Napi::Env env, Napi::Object exports) {
  quorvex::addon::attachEnvironment(env);
  quorvex::addon::takeOverDeviceQueue(env, exports);
  using Entry = Napi::Value (*)(const Napi::CallbackInfo&);
  struct Named {
    const char* name;
    Entry entry;
  };
  // The strings are the names JavaScript looks up, and some differ from the C++ side: "progress"
  // leads to measureProgress, "abort" to abortJob, "pull" to pullFrame. Changing a string still
  // compiles but breaks its callers.
  static constexpr Named kEntries[] = {
      {"measure", quorvex::addon::measure},
      {"progress", quorvex::addon::measureProgress},
      {"abort", quorvex::addon::abortJob},
      {"limits", quorvex::addon::limits},
      {"smooth", quorvex::addon::smooth},
      {"roomAcoustics", quorvex::addon::roomAcoustics},
      {"designCorrection", quorvex::addon::designCorrection},
      {"fitParametricEq", quorvex::addon::fitParametricEq},
      {"averageResponses", quorvex::addon::averageResponses},
      {"roomResponse", quorvex::addon::roomResponse},
      {"alignChannels", quorvex::addon::alignChannels},
      {"alignSubwoofer", quorvex::addon::alignSubwoofer},
      {"alignSubwoofers", quorvex::addon::alignSubwoofers},
      {"listAudioDevices", quorvex::addon::listAudioDevices},
      {"monitorLevels", quorvex::addon::monitorLevels},
      {"live", quorvex::addon::live},
      {"pull", quorvex::addon::pullFrame},
  };
  for (const Named& e : kEntries) exportFunction(env, exports, e.name, e.entry);
  return exports;
}

}  // namespace

// Node runs init once per environment that loads the addon, worker threads included, so it can run
// several times in one process.
NODE_API_MODULE(QuorvexMeasure, init)
