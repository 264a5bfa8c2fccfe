#pragma once

// What the module keeps per JS environment (the main thread, each worker
// thread): a cancel token for the work that environment started, raised by
// the environment's cleanup hook, and the guarded registration of the
// exported functions, so that no C++ exception ever leaves a Node-API
// callback.

#include <napi.h>

#include <memory>

#include "common/cancel.h"

namespace quorvex::addon {

// Sets up the environment's state and its cleanup hook.
void attachEnvironment(Napi::Env env);

// A token for one new job of `env`: cancelled when the environment goes away.
std::shared_ptr<CancelToken> jobToken(Napi::Env env);

// The process's device queue between the two module files, through the
// package's loader, which seeds each file's exports under the symbol
// Symbol.for(kDeviceQueueKey): QuorvexProfiler.node, which owns the queue,
// finds a function there and calls it with the queue's table (an External);
// QuorvexMeasure.node finds that External there and queues in it. Either
// file takes the seed off its exports, so the loader's symbol is never
// among them. The External carries a type tag, and the table its version
// and size: QuorvexMeasure.node refuses to load (a JavaScript error naming
// the cause) without a queue, or with one of another build, rather than
// queue apart.
inline constexpr const char* kDeviceQueueKey = "quorvex-profiler.deviceQueue";
void handOverDeviceQueue(Napi::Env env, Napi::Object exports);
void takeOverDeviceQueue(Napi::Env env, Napi::Object exports);

// Whether Node-API refuses to run JavaScript in `env`: it is being torn down.
bool isGoingAway(napi_env env);

// Sets exports[name] to a function running `body`; whatever body throws
// becomes a JavaScript exception, or nothing while the environment goes away.
void exportFunction(Napi::Env env, Napi::Object exports, const char* name,
                    Napi::Value (*body)(const Napi::CallbackInfo&));

}  // namespace quorvex::addon
