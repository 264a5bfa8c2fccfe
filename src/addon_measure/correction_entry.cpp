#include <napi.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/entries.h"
#include "correction/correction.h"

namespace quorvex::addon {
namespace {

// lib/correction.js hands over one object with every field present and of
// the right type (Float64Arrays, numbers, strings; target 'flat', 'house'
// or an object); the ranges are checked here.
CorrectionRequest requestOf(const Napi::Object& o) {
  CorrectionRequest r;
  r.freqs = toSignalVector(o.Get("freqs"));
  r.magnitudeDb = toSignalVector(o.Get("magnitudeDb"));
  r.phaseDeg = toSignalVector(o.Get("phaseDeg"));
  r.sampleRate = toDouble(o.Get("sampleRate"));
  r.taps = toUint32(o.Get("taps"));
  const std::string phase = toUtf8(o.Get("phase"));
  r.phase = phase == "linear"  ? CorrectionPhase::Linear
            : phase == "mixed" ? CorrectionPhase::Mixed
                               : CorrectionPhase::Minimum;
  const Napi::Value target = o.Get("target");
  if (target.IsString()) {
    if (toUtf8(target) == "house") r.target = houseTarget();
  } else if (const Napi::Object t = target.As<Napi::Object>(); t.Has("freqs")) {
    r.target.kind = TargetCurve::Kind::Points;
    r.target.freqs = toSignalVector(t.Get("freqs"));
    r.target.db = toSignalVector(t.Get("db"));
  } else {
    r.target.tiltDbPerOctave = toDouble(t.Get("tiltDbPerOctave"));
    r.target.bassDb = toDouble(t.Get("bassDb"));
    r.target.bassHz = toDouble(t.Get("bassHz"));
  }
  r.lowHz = toDouble(o.Get("lowHz"));
  r.highHz = toDouble(o.Get("highHz"));
  r.maxBoostDb = toDouble(o.Get("maxBoostDb"));
  r.maxCutDb = toDouble(o.Get("maxCutDb"));
  r.smoothing = toDouble(o.Get("smoothing"));
  r.mixedBelowHz = toDouble(o.Get("mixedBelowHz"));
  return r;
}

Napi::Object curve(Napi::Env env, const SignalVector& freqs, const SignalVector& db) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("freqs", toFloat64Array(env, freqs));
  out.Set("magnitudeDb", toFloat64Array(env, db));
  return out;
}

const char* typeName(PeqType t) {
  return t == PeqType::Peaking ? "peaking" : t == PeqType::LowShelf ? "lowshelf" : "highshelf";
}

class DesignJob final : public PromiseJob {
 public:
  DesignJob(Napi::Env env, Napi::Promise::Deferred deferred, CorrectionRequest request,
            std::string phase)
      : PromiseJob(env, deferred), request_(std::move(request)), phase_(std::move(phase)) {}

 private:
  void Compute() override { result_ = quorvex::designCorrection(request_, &cancel()); }

  Napi::Value Result(Napi::Env env) override {
    const CorrectionResult& c = result_;
    Napi::Object out = Napi::Object::New(env);
    out.Set("fir", toFloat64Array(env, c.fir));
    out.Set("sampleRate", Napi::Number::New(env, request_.sampleRate));
    out.Set("phase", Napi::String::New(env, phase_));
    out.Set("delaySamples", Napi::Number::New(env, c.delaySamples));
    out.Set("preampDb", Napi::Number::New(env, c.preampDb));
    out.Set("target", curve(env, request_.freqs, c.targetDb));
    out.Set("predicted", curve(env, request_.freqs, c.predictedDb));
    return out;
  }

  CorrectionRequest request_;
  std::string phase_;
  CorrectionResult result_;
};

class FitJob final : public PromiseJob {
 public:
  FitJob(Napi::Env env, Napi::Promise::Deferred deferred, PeqRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override { result_ = quorvex::fitParametricEq(request_, &cancel()); }

  Napi::Value Result(Napi::Env env) override {
    const PeqResult& fit = result_;
    Napi::Array filters = Napi::Array::New(env, fit.filters.size());
    for (size_t i = 0; i < fit.filters.size(); ++i) {
      const PeqFilter& f = fit.filters[i];
      Napi::Object p = Napi::Object::New(env);
      p.Set("type", Napi::String::New(env, typeName(f.type)));
      p.Set("freq", Napi::Number::New(env, f.freq));
      p.Set("gainDb", Napi::Number::New(env, f.gainDb));
      p.Set("q", Napi::Number::New(env, f.q));
      filters.Set(static_cast<uint32_t>(i), p);
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("preampDb", Napi::Number::New(env, fit.preampDb));
    out.Set("filters", filters);
    out.Set("target", curve(env, request_.base.freqs, fit.targetDb));
    out.Set("predicted", curve(env, request_.base.freqs, fit.predictedDb));
    return out;
  }

  PeqRequest request_;
  PeqResult result_;
};

}  // namespace

// designCorrection(request) and fitParametricEq(request) -> {promise, handle}.
Napi::Value designCorrection(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  CorrectionRequest r = requestOf(o);
  validateCorrection(r);  // bad options throw at the call, before any job
  return startControlledJob<DesignJob>(info.Env(), std::make_shared<JobControl>(), std::move(r),
                                       toUtf8(o.Get("phase")));
}

Napi::Value fitParametricEq(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  PeqRequest q;
  q.base = requestOf(o);
  q.maxFilters = toUint32(o.Get("maxFilters"));
  q.minQ = toDouble(o.Get("minQ"));
  q.maxQ = toDouble(o.Get("maxQ"));
  validateFit(q);
  return startControlledJob<FitJob>(info.Env(), std::make_shared<JobControl>(), std::move(q));
}

// averageResponses([freqs...], [magnitudeDb...], power) -> magnitudeDb on the first grid.
Napi::Value averageResponses(const Napi::CallbackInfo& info) {
  const Napi::Array f = info[0].As<Napi::Array>();
  const Napi::Array db = info[1].As<Napi::Array>();
  std::vector<SignalVector> freqs;
  std::vector<SignalVector> levels;
  for (uint32_t i = 0; i < f.Length(); ++i) {
    freqs.push_back(toSignalVector(f.Get(i)));
    levels.push_back(toSignalVector(db.Get(i)));
  }
  return toFloat64Array(info.Env(), quorvex::averageResponses(freqs, levels, toBool(info[2])));
}

}  // namespace quorvex::addon
