#include "addon/environment.h"

#include <string>

#include "addon/conventions.h"
#include "audio/device_queue.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace quorvex::addon {
namespace {

struct EnvState {
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
};

// A worker's teardown or the end of the main thread: the jobs it started
// stop at their next look; their threads settle nothing into it any more.
void cleanUp(void* data) { static_cast<EnvState*>(data)->token->cancel(); }

napi_value callBody(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
  auto* body = reinterpret_cast<Napi::Value (*)(const Napi::CallbackInfo&)>(data);
  try {
    Napi::CallbackInfo callInfo(env, info);
    return body(callInfo);
  } catch (const Napi::Error& e) {
    if (!isGoingAway(env) && !e.IsEmpty()) napi_throw(env, e.Value());
  } catch (...) {
    // Behind the entries' own wrappers, which have made their texts.
    if (!isGoingAway(env))
      napi_throw_error(env, nullptr,
                       errorText(std::current_exception(), MemoryText::Library).c_str());
  }
  return nullptr;
}

// Keeps this file loaded for the life of the process, as -z nodelete does
// on Linux: a worker's teardown unloads the addons it loaded, and threads
// left inside a stuck audio library would return into unmapped code.
void pinModule() {
#if defined(_WIN32)
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pinModule), &self);
#elif defined(__APPLE__)
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&pinModule), &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NODELETE);
  }
#endif
}

}  // namespace

bool isGoingAway(napi_env env) {
  napi_value undefined = nullptr;
  bool equal = false;
  return napi_get_undefined(env, &undefined) != napi_ok ||
         napi_strict_equals(env, undefined, undefined, &equal) != napi_ok;
}

void attachEnvironment(Napi::Env env) {
  pinModule();
  auto* state = new EnvState();
  env.SetInstanceData<EnvState>(state);  // deleted with the environment
  NAPI_THROW_IF_FAILED_VOID(env, napi_add_env_cleanup_hook(env, cleanUp, state));
}

namespace {

// The type of the External that carries the queue from one file to the other.
constexpr napi_type_tag kDeviceQueueTag = {0x7175'6f72'7665'7871ULL, 0x6465'7669'6365'7132ULL};

}  // namespace

void handOverDeviceQueue(Napi::Env env, Napi::Object exports) {
  const Napi::Symbol key = Napi::Symbol::For(env, kDeviceQueueKey);
  const Napi::Value receiver = exports.Get(key);
  exports.Delete(key);
  if (!receiver.IsFunction()) return;  // loaded on its own: it has its queue
  auto* table = const_cast<DeviceQueueTable*>(ownDeviceQueue());  // static, never written
  const auto given = Napi::External<DeviceQueueTable>::New(env, table);
  NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, given, &kDeviceQueueTag));
  receiver.As<Napi::Function>().Call({given});
}

void takeOverDeviceQueue(Napi::Env env, Napi::Object exports) {
  const Napi::Symbol key = Napi::Symbol::For(env, kDeviceQueueKey);
  const Napi::Value given = exports.Get(key);
  exports.Delete(key);
  // Without the owner's queue this file's measurements would queue apart
  // from startSweep's, and two streams would share a device.
  bool tagged = false;
  if (given.IsExternal())
    NAPI_THROW_IF_FAILED_VOID(env,
                              napi_check_object_type_tag(env, given, &kDeviceQueueTag, &tagged));
  if (!tagged) {
    throw Napi::Error::New(
        env,
        "QuorvexMeasure.node was loaded without the device queue of QuorvexProfiler.node: load it "
        "through the package (require('quorvex-profiler'))");
  }
  const DeviceQueueTable* table = given.As<Napi::External<DeviceQueueTable>>().Data();
  if (!fitsDeviceQueue(table)) {
    throw Napi::Error::New(
        env,
        "QuorvexMeasure.node and QuorvexProfiler.node are from different builds (device queue "
        "version " +
            std::to_string(table->version) + ", " + std::to_string(table->size) +
            " bytes; this file's: " + std::to_string(kDeviceQueueVersion) + ", " +
            std::to_string(sizeof(DeviceQueueTable)) +
            " bytes): reinstall the package, or build it here (npx quorvex-profiler-build)");
  }
  useDeviceQueue(table);
}

std::shared_ptr<CancelToken> jobToken(Napi::Env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr)
    return std::make_shared<CancelToken>();
  return static_cast<EnvState*>(data)->token->child();
}

void exportFunction(Napi::Env env, Napi::Object exports, const char* name,
                    Napi::Value (*body)(const Napi::CallbackInfo&)) {
  napi_value fn = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, callBody,
                                                      reinterpret_cast<void*>(body), &fn));
  exports.Set(name, Napi::Value(env, fn));
}

}  // namespace quorvex::addon
