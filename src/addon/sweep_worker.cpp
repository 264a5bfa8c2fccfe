#include <thread>

#include "addon/entries.h"
#include "addon/promise_worker.h"
#include "measure/duplex.h"
#include "measure/pipeline.h"

namespace quorvex::addon {
namespace {

class SweepWorker final : public PromiseWorker {
 public:
  SweepWorker(Napi::Env env, Napi::Promise::Deferred deferred, Measurement measurement)
      : PromiseWorker(env, deferred), m_(std::move(measurement)) {}

 private:
  void Compute() override {
    const std::string error = runMeasurement(m_, runDuplex, [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
    });
    if (!error.empty()) SetError(error);
  }

  Napi::Value Result(Napi::Env env) override {
    const DuplexState& s = m_.state;
    Napi::Object result = Napi::Object::New(env);
    result.Set("mic", toFloat64Array(env, s.mic));
    if (s.captureRef) result.Set("ref", toFloat64Array(env, s.ref));
    result.Set("firDelay", Napi::Number::New(env, static_cast<double>(m_.firDelay)));
    result.Set("preRoll", Napi::Number::New(env, static_cast<double>(m_.preRoll)));
    result.Set("postRoll", Napi::Number::New(env, static_cast<double>(m_.postRoll)));
    result.Set("sweepLen", Napi::Number::New(env, static_cast<double>(m_.sweepLen)));
    result.Set("sampleRate", Napi::Number::New(env, static_cast<double>(m_.sampleRate)));
    result.Set("warned", Napi::Boolean::New(env, m_.warned));
    return result;
  }

  Measurement m_;
};

}  // namespace

Napi::Value startSweep(const Napi::CallbackInfo& info) {
  Measurement m;
  m.outId = toUint32(info[0]);
  m.inId = toUint32(info[1]);
  m.durationSec = toDouble(info[2]);
  m.signalType = toInt32(info[3]);
  m.averages = toInt32(info[4]);
  m.state.captureRef = toBool(info[5]);
  if (hasTypedArray(info, 6)) m.filter = toSignalVector(info[6]);
  return queuePromiseWorker<SweepWorker>(info.Env(), std::move(m));
}

}  // namespace quorvex::addon
