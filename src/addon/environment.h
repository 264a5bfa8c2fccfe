#pragma once

// What the module keeps per JS environment (the main thread, each worker
// thread): a cancel token for the work that environment started, raised
// when the environment goes away, and the guarded registration of the
// exported functions, so that no C++ exception ever leaves a Node-API
// callback.

#include <napi.h>

#include <functional>
#include <memory>

#include "common/cancel.h"

namespace quorvex::addon {

// Sets up the environment's state: the token, an 'exit' listener on
// `process` (process.exit() runs no cleanup hook before it waits for the
// worker pool) and a watch that notices a terminated worker thread while
// its jobs still run (its cleanup hooks run only after they end).
void attachEnvironment(Napi::Env env);

// A token for one new job of `env`: cancelled when the environment goes away.
// While the job's token is held by a running job, the environment is
// watched; call jobEnded on the environment's thread when the job is done.
std::shared_ptr<CancelToken> jobStarted(Napi::Env env);
void jobEnded(Napi::Env env);

// Work that may not be queued yet (a measurement whose devices are busy):
// `queue` runs on the environment's thread once `ready` holds, which is
// looked at after each job of the environment ends and at each watch tick,
// so the wait holds no thread of the worker pool. While anything waits,
// the event loop stays alive. If the environment goes away first, `drop`
// runs instead. All three run on the environment's thread; none may throw.
void queueWhenReady(Napi::Env env, std::function<bool()> ready, std::function<void()> queue,
                    std::function<void()> drop);

// Whether Node-API refuses to run JavaScript in `env`: it is being torn down.
bool isGoingAway(napi_env env);

// Sets exports[name] to a function running `body`; whatever body throws
// becomes a JavaScript exception, or nothing while the environment goes away.
void exportFunction(Napi::Env env, Napi::Object exports, const char* name,
                    Napi::Value (*body)(const Napi::CallbackInfo&));

}  // namespace quorvex::addon
