#include "addon/entries.h"
#include "addon/promise_worker.h"
#include "wavelet/transform.h"

namespace quorvex::addon {
namespace {

class WaveletWorker final : public PromiseWorker {
 public:
  WaveletWorker(Napi::Env env, Napi::Promise::Deferred deferred, SignalVector signal,
                double sampleRate)
      : PromiseWorker(env, deferred), signal_(std::move(signal)), sampleRate_(sampleRate) {}

 private:
  void Compute() override {
    WaveletMap map = waveletTransform(signal_, sampleRate_, 0, &cancel());
    freqs_ = std::move(map.freqs);
    times_ = std::move(map.times);
    z_ = std::move(map.z);
  }

  Napi::Value Result(Napi::Env env) override {
    Napi::Object result = Napi::Object::New(env);
    Napi::Float64Array z = toFloat64Array(env, z_);
    Napi::Float64Array times = toFloat64Array(env, times_);
    Napi::Float64Array freqs = toFloat64Array(env, freqs_);
    result.Set("z", z);
    result.Set("times", times);
    result.Set("freqs", freqs);
    result.Set("numFreqs", Napi::Number::New(env, static_cast<double>(freqs_.size())));
    result.Set("numTimes", Napi::Number::New(env, static_cast<double>(times_.size())));
    return result;
  }

  SignalVector signal_;
  double sampleRate_;
  SignalVector freqs_;
  SignalVector times_;
  SignalVector z_;
};

}  // namespace

Napi::Value computeWavelet(const Napi::CallbackInfo& info) {
  SignalVector signal = toSignalVector(info[0]);
  const double sampleRate = toDouble(info[1]);
  return queuePromiseWorker<WaveletWorker>(info.Env(), std::move(signal), sampleRate);
}

}  // namespace quorvex::addon
