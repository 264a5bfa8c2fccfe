#include <napi.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/entries.h"
#include "analysis/measurement.h"
#include "audio/device_queue.h"
#include "audio/pass_runner.h"
#include "audio/stream.h"
#include "common/constants.h"
#include "common/limits.h"
#include "dsp/response.h"

namespace quorvex::addon {
namespace {

// What JavaScript may look at while a measurement runs: its progress.
struct MeasureJob final : JobControl {
  std::atomic<uint32_t> passes{1};
  std::atomic<uint32_t> accepted{0};  // passes that stand accepted
  std::mutex mutex;
  std::shared_ptr<PassStream> stream;  // the passes' stream, once started; under mutex
  std::string lastRejection;           // "pass N: reason", under mutex; empty while none

  // The pass under way and the fraction of it played; 0 and 0 before the stream starts.
  void progress(uint32_t& now, double& fraction) {
    std::shared_ptr<PassStream> s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = stream;
    }
    now = 0;
    fraction = 0.0;
    if (s) s->progress(now, fraction);
  }
};

class MeasureWorker final : public PromiseJob {
 public:
  MeasureWorker(Napi::Env env, Napi::Promise::Deferred deferred, uint32_t outId, uint32_t inId,
                SweepRequest request, std::shared_ptr<MeasureJob> job)
      : PromiseJob(env, deferred),
        outId_(outId),
        inId_(inId),
        request_(request),
        job_(std::move(job)),
        turn_(outId, inId) {
    job_->passes = request.passes;
  }

 private:
  void Skipped() override { turn_.release(); }
  void Compute() override {
    const CancelToken* abort = &cancel();
    // The devices are free for the next measurement as soon as this one ends, however.
    struct Leave {
      DeviceQueue& turn;
      ~Leave() { turn.release(); }
    } leave{turn_};
    if (!turn_.wait(abort)) throw std::runtime_error(kMeasureAborted);
    std::unique_ptr<PassRunner> runner;
    auto capture = [&](const PassPlayback& playback, uint32_t attempt) {
      if (!runner) {
        auto stream = std::make_shared<PassStream>(
            playback.samples, playback.leadSamples, playback.allowed, request_.inputChannel,
            request_.referenceChannel, playback.outputChannels,
            static_cast<uint32_t>(request_.sampleRate));
        if (playback.frameEnd) stream->setExpectedLength(playback.shortestFrame);
        if (!playback.channelSamples.empty()) stream->playEach(playback.channelSamples);
        {
          std::lock_guard<std::mutex> lock(job_->mutex);
          job_->stream = stream;
        }
        runner = std::make_unique<PassRunner>(stream, outId_, inId_, playback.planned,
                                              playback.allowed, cancelToken(), playback.frameEnd);
      }
      job_->passes = std::max(request_.passes, attempt + 1);
      return runner->pass(attempt);
    };
    const auto judged = [this](uint32_t accepted, const std::string& lastRejection) {
      job_->accepted = accepted;
      std::lock_guard<std::mutex> lock(job_->mutex);
      job_->lastRejection = lastRejection;
    };
    result_ = runSweepMeasurement(request_, capture, judged, [&] {
      if (runner) runner->finish();
    });
  }

  Napi::Value Result(Napi::Env env) override {
    const SweepMeasurement& m = result_;
    auto number = [&](double v) { return Napi::Number::New(env, v); };
    Napi::Object out = Napi::Object::New(env);
    out.Set("sampleRate", number(request_.sampleRate));
    out.Set("ir", toFloat64Array(env, m.result.ir));
    out.Set("latency", number(m.result.latency));
    out.Set("tailSec", number(m.tailSec));
    out.Set("tailReason", m.tailReason.empty() ? env.Null() : Napi::String::New(env, m.tailReason));
    Napi::Array passes = Napi::Array::New(env, m.passes.size());
    for (size_t i = 0; i < m.passes.size(); ++i) {
      Napi::Object p = Napi::Object::New(env);
      p.Set("accepted", Napi::Boolean::New(env, m.passes[i].accepted));
      p.Set("reason",
            m.passes[i].accepted ? env.Null() : Napi::String::New(env, m.passes[i].reason));
      p.Set("delay", number(m.passes[i].delay));
      passes.Set(static_cast<uint32_t>(i), p);
    }
    out.Set("passes", passes);
    out.Set("clipped", Napi::Boolean::New(env, m.clipped));
    out.Set("peakInputDbFS", number(m.peakInputDbFS));
    out.Set("peakToNoiseDb", number(m.result.peakToNoiseDb));
    out.Set("noiseFloorDb", number(m.result.noiseFloorDb));
    Napi::Object response = Napi::Object::New(env);
    response.Set("freqs", toFloat64Array(env, m.result.response.freqs));
    response.Set("magnitudeDb", toFloat64Array(env, m.result.response.magnitudeDb));
    response.Set("phaseDeg", toFloat64Array(env, m.result.response.phaseDeg));
    out.Set("response", response);
    Napi::Object distortion = Napi::Object::New(env);
    distortion.Set("freqs", toFloat64Array(env, m.result.distortion.freqs));
    Napi::Array harmonics = Napi::Array::New(env, 4);
    for (uint32_t k = 0; k < 4; ++k)
      harmonics.Set(k, toFloat64Array(env, m.result.distortion.harmonicsDb[k]));
    distortion.Set("harmonicsDb", harmonics);
    distortion.Set("thdPercent", toFloat64Array(env, m.result.distortion.thdPercent));
    out.Set("distortion", distortion);
    Napi::Array warnings = Napi::Array::New(env, m.warnings.size());
    for (size_t i = 0; i < m.warnings.size(); ++i)
      warnings.Set(static_cast<uint32_t>(i), Napi::String::New(env, m.warnings[i]));
    out.Set("warnings", warnings);
    return out;
  }

  uint32_t outId_;
  uint32_t inId_;
  SweepRequest request_;
  std::shared_ptr<MeasureJob> job_;
  DeviceQueue turn_;
  SweepMeasurement result_;
};

std::shared_ptr<MeasureJob> jobOf(const Napi::Value& value) {
  auto job = std::dynamic_pointer_cast<MeasureJob>(controlOf(value));
  if (!job) throw Napi::TypeError::New(value.Env(), "not a measurement handle");
  return job;
}

bool given(const Napi::Object& o, const char* key) { return !o.Get(key).IsUndefined(); }

}  // namespace

// measure(options) -> {promise, handle}. lib/measure.js has checked the
// options' names and types and passes arrays as Float64Arrays; the ranges
// are validateRequest's.
Napi::Value measure(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Object o = info[0].As<Napi::Object>();
  SweepRequest request;
  const uint32_t outId = toUint32(o.Get("output"));
  const uint32_t inId = toUint32(o.Get("input"));
  request.durationSec = toDouble(o.Get("durationSec"));
  request.passes = toUint32(o.Get("passes"));
  request.levelDb = toDouble(o.Get("level"));
  const Napi::Value tail = o.Get("tailSec");
  request.autoTail = tail.IsString();  // 'auto'
  if (!request.autoTail) request.tailSec = toDouble(tail);
  request.retries = toUint32(o.Get("retries"));
  request.inputChannel = toUint32(o.Get("inputChannel"));
  if (given(o, "outputChannels"))
    for (double c : toSignalVector(o.Get("outputChannels")))
      request.outputChannels.push_back(static_cast<uint32_t>(c));
  if (given(o, "referenceChannel")) request.referenceChannel = toUint32(o.Get("referenceChannel"));
  request.sampleRate = toDouble(o.Get("sampleRate"));
  if (given(o, "calibration")) {
    const Napi::Object cal = o.Get("calibration").As<Napi::Object>();
    request.calibrationFreqs = toSignalVector(cal.Get("freqs"));
    request.calibrationDb = toSignalVector(cal.Get("db"));
    if (given(cal, "phaseDeg")) request.calibrationPhaseDeg = toSignalVector(cal.Get("phaseDeg"));
  }
  if (given(o, "filter")) request.filter = toSignalVector(o.Get("filter"));
  if (given(o, "timingChannel")) request.timingChannel = toUint32(o.Get("timingChannel"));
  if (given(o, "channelFilters")) {
    const Napi::Array filters = o.Get("channelFilters").As<Napi::Array>();
    for (uint32_t i = 0; i < filters.Length(); ++i)
      request.channelFilters.push_back(toSignalVector(filters.Get(i)));
  }
  validateRequest(request);
  auto job = std::make_shared<MeasureJob>();
  return startControlledJob<MeasureWorker>(env, job, outId, inId, request, job);
}

Napi::Value measureProgress(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::shared_ptr<MeasureJob> job = jobOf(info[0]);
  Napi::Object p = Napi::Object::New(env);
  uint32_t pass = 0;
  double fraction = 0.0;
  job->progress(pass, fraction);
  p.Set("pass", Napi::Number::New(env, pass));
  p.Set("passes", Napi::Number::New(env, std::max(job->passes.load(), pass + 1)));
  p.Set("fraction", Napi::Number::New(env, fraction));
  p.Set("accepted", Napi::Number::New(env, job->accepted.load()));
  std::string rejected;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    rejected = job->lastRejection;
  }
  p.Set("lastRejection", rejected.empty() ? env.Null() : Napi::String::New(env, rejected));
  return p;
}

Napi::Value abortJob(const Napi::CallbackInfo& info) {
  const std::shared_ptr<JobControl> job = controlOf(info[0]);
  if (job->abort) job->abort->cancel();
  return info.Env().Undefined();
}

// The one table of limits, for the JavaScript checks and their texts.
Napi::Value limits(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array out = Napi::Array::New(env, std::size(kLimits));
  uint32_t i = 0;
  for (const OptionLimit& l : kLimits) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", Napi::String::New(env, l.name));
    o.Set("min", Napi::Number::New(env, l.min));
    o.Set("max", Napi::Number::New(env, l.max));
    o.Set("integer", Napi::Boolean::New(env, l.integer));
    o.Set("kind", Napi::String::New(env, l.kind));
    if (l.choices != nullptr) {
      Napi::Array choices = Napi::Array::New(env, l.choiceCount);
      for (uint32_t c = 0; c < l.choiceCount; ++c)
        choices.Set(c, Napi::Number::New(env, l.choices[c]));
      o.Set("choices", choices);
    }
    out.Set(i++, o);
  }
  return out;
}

Napi::Value smooth(const Napi::CallbackInfo& info) {
  const SignalVector freqs = toSignalVector(info[0]);
  const SignalVector db = toSignalVector(info[1]);
  const double fraction = toDouble(info[2]);
  return toFloat64Array(info.Env(), smoothFractionalOctave(freqs, db, fraction));
}

}  // namespace quorvex::addon
