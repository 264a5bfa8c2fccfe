#include <napi.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/job.h"
#include "analysis/measurement.h"
#include "audio/device_queue.h"
#include "audio/pass_runner.h"
#include "audio/stream.h"
#include "common/constants.h"

namespace quorvex::addon {
namespace {

using JobHandle = Napi::External<std::shared_ptr<MeasureJob>>;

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
    job_->abort = cancelToken()->child();
    job_->passes = request.passes;
  }

 private:
  void Compute() override {
    CancelToken* abort = job_->abort.get();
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
            request_.referenceChannel, request_.outputChannels,
            static_cast<uint32_t>(request_.sampleRate));
        if (playback.frameEnd) stream->setExpectedLength(playback.shortestFrame);
        {
          std::lock_guard<std::mutex> lock(job_->mutex);
          job_->stream = stream;
        }
        runner = std::make_unique<PassRunner>(stream, outId_, inId_, playback.planned,
                                              playback.allowed, job_->abort, playback.frameEnd);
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

std::shared_ptr<MeasureJob>& jobOf(const Napi::Value& value) {
  if (!value.IsExternal()) throw std::invalid_argument("not a measurement handle");
  return *value.As<JobHandle>().Data();
}

}  // namespace

// measure(output, input, durationSec, passes, level, tailSec, retries,
// inputChannel, outputChannels, referenceChannel, sampleRate,
// calibrationFreqs, calibrationDb, calibrationPhaseDeg, filter) ->
// {promise, handle}; lib/measure.js has checked the types and passes
// Float64Arrays (empty for what is not asked for) and 0 for no reference.

Napi::Value measure(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  SweepRequest request;
  const uint32_t outId = toUint32(info[0]);
  const uint32_t inId = toUint32(info[1]);
  request.durationSec = toDouble(info[2]);
  request.passes = toUint32(info[3]);
  request.levelDb = toDouble(info[4]);
  request.tailSec = toDouble(info[5]);
  request.autoTail = request.tailSec < 0.0;  // lib/measure.js passes 'auto' as -1
  request.retries = toUint32(info[6]);
  request.inputChannel = toUint32(info[7]);
  for (double c : toSignalVector(info[8]))
    request.outputChannels.push_back(static_cast<uint32_t>(c));
  request.referenceChannel = toUint32(info[9]);
  request.sampleRate = toDouble(info[10]);
  request.calibrationFreqs = toSignalVector(info[11]);
  request.calibrationDb = toSignalVector(info[12]);
  request.calibrationPhaseDeg = toSignalVector(info[13]);
  request.filter = toSignalVector(info[14]);
  validateRequest(request);
  auto job = std::make_shared<MeasureJob>();
  auto handle = JobHandle::New(env, new std::shared_ptr<MeasureJob>(job),
                               [](Napi::Env, std::shared_ptr<MeasureJob>* p) { delete p; });
  Napi::Value promise = startPromiseJob<MeasureWorker>(env, outId, inId, request, job);
  Napi::Object out = Napi::Object::New(env);
  out.Set("promise", promise);
  out.Set("handle", handle);
  return out;
}

Napi::Value measureProgress(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::shared_ptr<MeasureJob>& job = jobOf(info[0]);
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

Napi::Value measureAbort(const Napi::CallbackInfo& info) {
  const std::shared_ptr<MeasureJob>& job = jobOf(info[0]);
  if (job->abort) job->abort->cancel();
  return info.Env().Undefined();
}

Napi::Value measureLimits(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array out = Napi::Array::New(env, std::size(kMeasureLimits));
  uint32_t i = 0;
  for (const OptionLimit& l : kMeasureLimits) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", Napi::String::New(env, l.name));
    o.Set("min", Napi::Number::New(env, l.min));
    o.Set("max", Napi::Number::New(env, l.max));
    o.Set("integer", Napi::Boolean::New(env, l.integer));
    o.Set("kind", Napi::String::New(env, l.kind));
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
