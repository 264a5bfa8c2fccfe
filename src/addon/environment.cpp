#include "addon/environment.h"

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

void handOverDeviceQueue(Napi::Env env, Napi::Object exports) {
  const Napi::Symbol key = Napi::Symbol::For(env, kDeviceQueueKey);
  const Napi::Value receiver = exports.Get(key);
  exports.Delete(key);
  if (!receiver.IsFunction()) return;
  auto* table = const_cast<DeviceQueueTable*>(ownDeviceQueue());  // static, never written
  receiver.As<Napi::Function>().Call({Napi::External<DeviceQueueTable>::New(env, table)});
}

void takeOverDeviceQueue(Napi::Env env, Napi::Object exports) {
  const Napi::Symbol key = Napi::Symbol::For(env, kDeviceQueueKey);
  const Napi::Value given = exports.Get(key);
  exports.Delete(key);
  if (given.IsExternal()) useDeviceQueue(given.As<Napi::External<DeviceQueueTable>>().Data());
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
