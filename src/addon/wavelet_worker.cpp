#include <chrono>
#include <condition_variable>
#include <mutex>

#include "addon/entries.h"
#include "addon/promise_job.h"
#include "wavelet/transform.h"

namespace quorvex::addon {
namespace {

// Level maps are work for the processor alone, and each spreads over every
// core itself: four run at once (small maps still pass a long one) and the
// others wait their turn on their own threads, so a burst of calls does not
// hold a map's memory many times over.
constexpr unsigned kMapsAtOnce = 4;

class MapTurns {
 public:
  static MapTurns& shared() {
    // Never destroyed: process.exit() runs static destructors while a
    // map's thread may still be waiting here.
    static MapTurns* const turns = new MapTurns(kMapsAtOnce);
    return *turns;
  }
  // False when `cancel` was raised first.
  bool take(const CancelToken& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The token does not signal here: looked at now and then.
    while (free_ == 0 && !cancel.cancelled()) freed_.wait_for(lock, std::chrono::milliseconds(10));
    if (cancel.cancelled()) return false;
    --free_;
    return true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  explicit MapTurns(unsigned cores) : free_(cores) {}
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;
};

class WaveletWorker final : public PromiseJob {
 public:
  WaveletWorker(Napi::Env env, Napi::Promise::Deferred deferred, SignalVector signal,
                double sampleRate)
      : PromiseJob(env, deferred), signal_(std::move(signal)), sampleRate_(sampleRate) {}

 private:
  void Compute() override {
    MapTurns& turns = MapTurns::shared();
    if (!turns.take(cancel())) throw Cancelled();
    struct Give {
      MapTurns& turns;
      ~Give() { turns.give(); }
    } give{turns};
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
  return startPromiseJob<WaveletWorker>(info.Env(), std::move(signal), sampleRate);
}

}  // namespace quorvex::addon
