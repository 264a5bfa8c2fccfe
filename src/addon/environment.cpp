#include "addon/environment.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace quorvex::addon {
namespace {

constexpr std::chrono::milliseconds kWatchInterval{25};

// Shared by the environment's thread and its watcher thread, which asks the
// environment's thread, through a thread-safe function, whether it still
// runs JavaScript, as long as jobs are in flight.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  int jobs = 0;
  bool stopped = false;
  napi_threadsafe_function probe = nullptr;  // null once Node-API has let go of it
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();

  // Touched on the environment's thread only.
  struct Waiter {
    std::function<bool()> ready;
    std::function<void()> queue;
    std::function<void()> drop;
  };
  std::list<Waiter> waiters;
  bool probeHeld = false;  // the probe keeps the loop alive for the waiters
  bool queueing = false;
};

struct EnvState {
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
};

void watchLoop(const std::shared_ptr<Watch>& watch) {
  std::unique_lock<std::mutex> lock(watch->mutex);
  // Every new job wakes the loop; the probe still goes at most once an
  // interval, as each one looks at every waiting job.
  auto next = std::chrono::steady_clock::now();
  while (!watch->stopped) {
    if (watch->jobs == 0 || watch->probe == nullptr) {
      watch->changed.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      watch->changed.wait_until(lock, next);
      continue;
    }
    napi_call_threadsafe_function(watch->probe, nullptr, napi_tsfn_nonblocking);
    next = now + kWatchInterval;
  }
}

napi_threadsafe_function probeOf(Watch& watch) {
  std::lock_guard<std::mutex> lock(watch.mutex);
  return watch.probe;
}

// The probe keeps the event loop alive exactly while work waits: nothing
// else would (no pool work is queued for it).
void holdLoop(napi_env env, Watch& watch) {
  const bool hold = !watch.waiters.empty();
  if (hold == watch.probeHeld) return;
  napi_threadsafe_function probe = probeOf(watch);
  if (probe == nullptr) return;
  if (hold) {
    napi_ref_threadsafe_function(env, probe);
  } else {
    napi_unref_threadsafe_function(env, probe);
  }
  watch.probeHeld = hold;
}

// On the environment's thread: queues the waiters whose time has come, in
// the order they asked.
void queueWaiters(napi_env env, Watch& watch) {
  if (watch.queueing || isGoingAway(env)) return;
  watch.queueing = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{watch.queueing};
  for (auto it = watch.waiters.begin(); it != watch.waiters.end();) {
    bool ready = false;
    try {
      ready = it->ready();
    } catch (...) {
      // asked again at the next look
    }
    if (!ready) {
      ++it;
      continue;
    }
    const std::function<void()> queue = std::move(it->queue);
    it = watch.waiters.erase(it);
    queue();
  }
  holdLoop(env, watch);
}

void probeEnvironment(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;
  Watch& watch = **static_cast<std::shared_ptr<Watch>*>(context);
  if (isGoingAway(env)) {
    watch.token->cancel();
    return;
  }
  queueWaiters(env, watch);
}

void releaseProbe(napi_env, void* data, void*) {
  auto* watch = static_cast<std::shared_ptr<Watch>*>(data);
  {
    std::lock_guard<std::mutex> lock((*watch)->mutex);
    (*watch)->probe = nullptr;
  }
  delete watch;
}

void cleanUp(void* data) {
  auto* state = static_cast<EnvState*>(data);
  Watch& watch = *state->watch;
  watch.token->cancel();
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.stopped = true;
  }
  watch.changed.notify_all();
  // Waiting work is never queued now; dropping it gives up its device turns.
  std::list<Watch::Waiter> waiters;
  waiters.swap(watch.waiters);
  for (Watch::Waiter& w : waiters) w.drop();
}

// The environment's watch; null before attachEnvironment, never throws.
Watch* watchOf(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  return static_cast<EnvState*>(data)->watch.get();
}

Napi::Value cancelOnExit(const Napi::CallbackInfo& info) {
  if (Watch* watch = watchOf(info.Env())) watch->token->cancel();
  return info.Env().Undefined();
}

napi_value callBody(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
  auto* body = reinterpret_cast<Napi::Value (*)(const Napi::CallbackInfo&)>(data);
  try {
    Napi::CallbackInfo callInfo(env, info);
    return body(callInfo);
  } catch (const Napi::Error& e) {
    if (!isGoingAway(env) && !e.IsEmpty()) napi_throw(env, e.Value());
  } catch (const std::exception& e) {
    if (!isGoingAway(env)) napi_throw_error(env, nullptr, e.what());
  } catch (...) {
    if (!isGoingAway(env)) napi_throw_error(env, nullptr, "unbekannter Fehler");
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

  auto* context = new std::shared_ptr<Watch>(state->watch);
  Napi::String name = Napi::String::New(env, "quorvex environment watch");
  napi_threadsafe_function probe = nullptr;
  const napi_status status = napi_create_threadsafe_function(
      env, nullptr, nullptr, name, 0, 1, context, releaseProbe, context, probeEnvironment, &probe);
  if (status != napi_ok) {
    delete context;
    NAPI_THROW_IF_FAILED_VOID(env, status);
  }
  napi_unref_threadsafe_function(env, probe);  // never keeps the loop alive
  state->watch->probe = probe;
  std::thread([watch = state->watch] { watchLoop(watch); }).detach();

  // A host without a Node.js `process` (some embedders) goes without.
  Napi::Value process = env.Global().Get("process");
  if (!process.IsObject()) return;
  Napi::Value on = process.As<Napi::Object>().Get("on");
  if (!on.IsFunction()) return;
  on.As<Napi::Function>().Call(
      process, {Napi::String::New(env, "exit"), Napi::Function::New(env, cancelOnExit)});
}

std::shared_ptr<CancelToken> jobStarted(Napi::Env env) {
  Watch* found = watchOf(env);
  if (found == nullptr) return std::make_shared<CancelToken>();
  Watch& watch = *found;
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    ++watch.jobs;
  }
  watch.changed.notify_all();
  return watch.token->child();
}

void jobEnded(Napi::Env env) {
  Watch* watch = watchOf(env);
  if (watch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    --watch->jobs;
  }
  // The job may have left the device that a waiter needs.
  queueWaiters(env, *watch);
}

void queueWhenReady(Napi::Env env, std::function<bool()> ready, std::function<void()> queue,
                    std::function<void()> drop) {
  Watch* watch = watchOf(env);
  if (watch == nullptr) {  // not attached: nothing would look again
    queue();
    return;
  }
  // `ready` said no a moment ago; the next job's end or watch tick asks again.
  watch->waiters.push_back({std::move(ready), std::move(queue), std::move(drop)});
  holdLoop(env, *watch);
}

void exportFunction(Napi::Env env, Napi::Object exports, const char* name,
                    Napi::Value (*body)(const Napi::CallbackInfo&)) {
  napi_value fn = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, callBody,
                                                      reinterpret_cast<void*>(body), &fn));
  exports.Set(name, Napi::Value(env, fn));
}

}  // namespace quorvex::addon
