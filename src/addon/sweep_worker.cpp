#include <exception>
#include <memory>

#include "addon/entries.h"
#include "addon/promise_job.h"
#include "audio/device_queue.h"
#include "common/constants.h"
#include "startsweep/duplex.h"
#include "startsweep/pipeline.h"

namespace quorvex::addon {
namespace {

class SweepWorker final : public PromiseJob {
 public:
  SweepWorker(Napi::Env env, Napi::Promise::Deferred deferred, MeasurementRequest request)
      : PromiseJob(env, deferred),
        request_(std::move(request)),
        // in call order, on the calling thread
        turn_(request_.outId, request_.inId),
        refusal_(refusal(request_)) {}

 private:
  static std::exception_ptr refusal(const MeasurementRequest& request) {
    try {
      checkMeasurement(request);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  void Skipped() override { turn_.release(); }
  void Compute() override {
    // The devices are free for the next measurement as soon as this one ends, however.
    struct Leave {
      DeviceQueue& turn;
      ~Leave() { turn.release(); }
    } leave{turn_};
    if (refusal_) std::rethrow_exception(refusal_);  // a refused call waits for no device
    const CancelToken& token = cancel();
    if (!turn_.wait(&token)) throw Cancelled();
    result_ = runMeasurement(
        request_,
        [&token](DuplexState& s, uint32_t outId, uint32_t inId) {
          runDuplex(s, outId, inId, &token);
        },
        [&token](std::chrono::milliseconds d) { return !token.sleepFor(d); });
  }

  Napi::Value Result(Napi::Env env) override {
    const MeasurementResult& r = result_;
    const auto delay = Napi::Number::New(env, static_cast<double>(r.firDelay));
    Napi::Object result = Napi::Object::New(env);
    result.Set("mic", toFloat64Array(env, r.mic));
    if (r.hasRef) result.Set("ref", toFloat64Array(env, r.ref));
    result.Set("firDelay", delay);
    result.Set("preRoll", delay);
    result.Set("postRoll", delay);
    result.Set("sweepLen", Napi::Number::New(env, static_cast<double>(r.sweepLen)));
    result.Set("sampleRate", Napi::Number::New(env, static_cast<double>(kStreamRate)));
    result.Set("warned", Napi::Boolean::New(env, r.warned));
    return result;
  }

  MeasurementRequest request_;
  DeviceQueue turn_;
  std::exception_ptr refusal_;  // what checkMeasurement threw at the call
  MeasurementResult result_;
};

}  // namespace

Napi::Value startSweep(const Napi::CallbackInfo& info) {
  MeasurementRequest request;
  request.outId = toUint32(info[0]);
  request.inId = toUint32(info[1]);
  request.durationSec = toDouble(info[2]);
  request.signal = signalTypeFromCode(toInt32(info[3]));
  request.averages = toInt32(info[4]);
  request.averagesGiven = toDouble(info[4]);
  request.captureRef = toBool(info[5]);
  if (hasTypedArray(info, 6)) request.filter = toSignalVector(info[6]);
  return startPromiseJob<SweepWorker>(info.Env(), std::move(request));
}

}  // namespace quorvex::addon
