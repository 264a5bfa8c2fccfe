#include <napi.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/entries.h"
#include "correction/alignment.h"
#include "correction/correction.h"

namespace quorvex::addon {
namespace {

// lib/correction.js hands over one object with every field of the right type
// (Float64Arrays, numbers, strings; measurements an array of {ir,
// sampleRate, latency}; target 'flat', 'house' or an object; smoothing
// 'variable' or a number); the ranges are checked by the design.
// A slope that is not a whole number is none the validation takes.
int slopeOf(const Napi::Value& v) {
  const double slope = toDouble(v);
  return slope == std::floor(slope) && std::abs(slope) < 1000.0 ? static_cast<int>(slope) : 0;
}

CorrectionRequest requestOf(const Napi::Object& o) {
  CorrectionRequest r;
  if (o.Has("measurements")) {
    const Napi::Array list = o.Get("measurements").As<Napi::Array>();
    for (uint32_t i = 0; i < list.Length(); ++i) {
      const Napi::Object m = list.Get(i).As<Napi::Object>();
      r.measurements.push_back(
          {toSignalVector(m.Get("ir")), toDouble(m.Get("sampleRate")), toDouble(m.Get("latency"))});
    }
  } else {
    r.freqs = toSignalVector(o.Get("freqs"));
    r.magnitudeDb = toSignalVector(o.Get("magnitudeDb"));
    r.phaseDeg = toSignalVector(o.Get("phaseDeg"));
  }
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
  const Napi::Value smoothing = o.Get("smoothing");
  if (smoothing.IsNumber()) r.smoothing = SmoothingSpec{false, toDouble(smoothing)};
  r.window.cycles = toDouble(o.Get("windowCycles"));
  r.mixedBelowHz = toDouble(o.Get("mixedBelowHz"));
  if (o.Has("crossover")) {
    const Napi::Object c = o.Get("crossover").As<Napi::Object>();
    r.crossover.kind = toUtf8(c.Get("type")) == "highpass" ? CrossoverHalf::Kind::HighPass
                                                           : CrossoverHalf::Kind::LowPass;
    r.crossover.hz = toDouble(c.Get("hz"));
    r.crossover.slopeDbPerOctave = slopeOf(c.Get("slope"));
  }
  return r;
}

Napi::Object curve(Napi::Env env, const SignalVector& freqs, const SignalVector& db) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("freqs", toFloat64Array(env, freqs));
  out.Set("magnitudeDb", toFloat64Array(env, db));
  return out;
}

Napi::Array strings(Napi::Env env, const std::vector<std::string>& list) {
  Napi::Array out = Napi::Array::New(env, list.size());
  for (uint32_t i = 0; i < list.size(); ++i) out.Set(i, Napi::String::New(env, list[i]));
  return out;
}

// Each seat's predicted curve and residual, with measurements.
Napi::Array seatsOf(Napi::Env env, const SignalVector& freqs,
                    const std::vector<SignalVector>& predicted,
                    const std::vector<double>& residual) {
  Napi::Array out = Napi::Array::New(env, predicted.size());
  for (uint32_t i = 0; i < predicted.size(); ++i) {
    Napi::Object seat = Napi::Object::New(env);
    seat.Set("predicted", curve(env, freqs, predicted[i]));
    seat.Set("residualDb", Napi::Number::New(env, residual[i]));
    out.Set(i, seat);
  }
  return out;
}

const char* typeName(PeqType t) {
  return t == PeqType::Peaking ? "peaking" : t == PeqType::LowShelf ? "lowshelf" : "highshelf";
}

const char* phaseName(CorrectionPhase p) {
  return p == CorrectionPhase::Linear  ? "linear"
         : p == CorrectionPhase::Mixed ? "mixed"
                                       : "minimum";
}

class DesignJob final : public PromiseJob {
 public:
  DesignJob(Napi::Env env, Napi::Promise::Deferred deferred, CorrectionRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    result_ = quorvex::designCorrection(request_, &cancel());
    request_.measurements.clear();  // their memory goes as soon as they are read
  }

  Napi::Value Result(Napi::Env env) override {
    const CorrectionResult& c = result_;
    Napi::Object out = Napi::Object::New(env);
    out.Set("fir", toFloat64Array(env, c.fir));
    out.Set("sampleRate", Napi::Number::New(env, request_.sampleRate));
    out.Set("phase", Napi::String::New(env, phaseName(c.phase)));
    out.Set("delaySamples", Napi::Number::New(env, c.delaySamples));
    out.Set("preampDb", Napi::Number::New(env, c.preampDb));
    out.Set("target", curve(env, c.freqs, c.targetDb));
    out.Set("predicted", curve(env, c.freqs, c.predictedDb));
    out.Set("measured", curve(env, c.freqs, c.measuredDb));
    out.Set("residualDb", Napi::Number::New(env, c.residualDb));
    out.Set("seats", seatsOf(env, c.freqs, c.seatPredictedDb, c.seatResidualDb));
    out.Set("warnings", strings(env, c.warnings));
    return out;
  }

  CorrectionRequest request_;
  CorrectionResult result_;
};

class FitJob final : public PromiseJob {
 public:
  FitJob(Napi::Env env, Napi::Promise::Deferred deferred, PeqRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    result_ = quorvex::fitParametricEq(request_, &cancel());
    request_.base.measurements.clear();
  }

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
    out.Set("target", curve(env, fit.freqs, fit.targetDb));
    out.Set("predicted", curve(env, fit.freqs, fit.predictedDb));
    out.Set("gainDb", Napi::Number::New(env, fit.gainDb));
    out.Set("measured", curve(env, fit.freqs, fit.measuredDb));
    out.Set("residualDb", Napi::Number::New(env, fit.residualDb));
    out.Set("seats", seatsOf(env, fit.freqs, fit.seatPredictedDb, fit.seatResidualDb));
    out.Set("warnings", strings(env, fit.warnings));
    return out;
  }

  PeqRequest request_;
  PeqResult result_;
};

class SeatsJob final : public PromiseJob {
 public:
  SeatsJob(Napi::Env env, Napi::Promise::Deferred deferred, CorrectionRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    if (cancel().cancelled()) throw Cancelled();
    result_ = analyzeSeats(request_);
    request_.measurements.clear();
  }

  Napi::Value Result(Napi::Env env) override {
    const SeatsResponse& s = result_;
    Napi::Object out = curve(env, s.freqs, s.magnitudeDb);
    out.Set("target", curve(env, s.freqs, s.targetDb));
    out.Set("residualDb", Napi::Number::New(env, s.residualDb));
    out.Set("largestDb", Napi::Number::New(env, s.largestDb));
    Napi::Array seats = Napi::Array::New(env, s.seatDb.size());
    for (uint32_t i = 0; i < s.seatDb.size(); ++i) {
      Napi::Object seat = curve(env, s.freqs, s.seatDb[i]);
      seat.Set("residualDb", Napi::Number::New(env, s.seatResidualDb[i]));
      seats.Set(i, seat);
    }
    out.Set("seats", seats);
    return out;
  }

  CorrectionRequest request_;
  SeatsResponse result_;
};

std::vector<SeatMeasurement> measurementsOf(const Napi::Value& v) {
  std::vector<SeatMeasurement> out;
  const Napi::Array list = v.As<Napi::Array>();
  for (uint32_t i = 0; i < list.Length(); ++i) {
    const Napi::Object m = list.Get(i).As<Napi::Object>();
    out.push_back(
        {toSignalVector(m.Get("ir")), toDouble(m.Get("sampleRate")), toDouble(m.Get("latency"))});
  }
  return out;
}

class AlignJob final : public PromiseJob {
 public:
  AlignJob(Napi::Env env, Napi::Promise::Deferred deferred, AlignmentRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    if (cancel().cancelled()) throw Cancelled();
    result_ = alignChannels(request_);
    request_.channels.clear();
  }

  Napi::Value Result(Napi::Env env) override {
    Napi::Array channels = Napi::Array::New(env, result_.channels.size());
    for (uint32_t i = 0; i < result_.channels.size(); ++i) {
      const ChannelAlignment& a = result_.channels[i];
      Napi::Object c = Napi::Object::New(env);
      c.Set("delayMs", Napi::Number::New(env, a.delayMs));
      c.Set("gainDb", Napi::Number::New(env, a.gainDb));
      c.Set("inverted", Napi::Boolean::New(env, a.inverted));
      c.Set("polarityConfidence", Napi::Number::New(env, a.polarityConfidence));
      c.Set("arrivalMs", Napi::Number::New(env, a.arrivalMs));
      c.Set("distanceM", Napi::Number::New(env, a.distanceM));
      c.Set("levelDb", Napi::Number::New(env, a.levelDb));
      channels.Set(i, c);
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("channels", channels);
    out.Set("speedOfSound", Napi::Number::New(env, kSpeedOfSound));
    return out;
  }

  AlignmentRequest request_;
  AlignmentResult result_;
};

class SubwooferJob final : public PromiseJob {
 public:
  SubwooferJob(Napi::Env env, Napi::Promise::Deferred deferred, SubwooferRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    if (cancel().cancelled()) throw Cancelled();
    result_ = alignSubwoofer(request_);
    request_.mains.clear();
    request_.subs.clear();
  }

  Napi::Value Result(Napi::Env env) override {
    const SubwooferResult& s = result_;
    Napi::Object out = Napi::Object::New(env);
    out.Set("delayMs", Napi::Number::New(env, s.delayMs));
    out.Set("inverted", Napi::Boolean::New(env, s.inverted));
    out.Set("predicted", curve(env, s.freqs, s.predictedDb));
    out.Set("dipDb", Napi::Number::New(env, s.dipDb));
    Napi::Object naive = curve(env, s.freqs, s.naiveDb);
    naive.Set("delayMs", Napi::Number::New(env, s.naiveDelayMs));
    naive.Set("dipDb", Napi::Number::New(env, s.naiveDipDb));
    out.Set("naive", naive);
    return out;
  }

  SubwooferRequest request_;
  SubwooferResult result_;
};

class SubwoofersJob final : public PromiseJob {
 public:
  SubwoofersJob(Napi::Env env, Napi::Promise::Deferred deferred, SubwoofersRequest request)
      : PromiseJob(env, deferred), request_(std::move(request)) {}

 private:
  void Compute() override {
    result_ = alignSubwoofers(request_, &cancel());
    request_.subs.clear();
  }

  Napi::Value Result(Napi::Env env) override {
    const SubwoofersResult& s = result_;
    Napi::Array subs = Napi::Array::New(env, s.subwoofers.size());
    for (uint32_t k = 0; k < s.subwoofers.size(); ++k) {
      Napi::Object o = Napi::Object::New(env);
      o.Set("delayMs", Napi::Number::New(env, s.subwoofers[k].delayMs));
      o.Set("gainDb", Napi::Number::New(env, s.subwoofers[k].gainDb));
      o.Set("inverted", Napi::Boolean::New(env, s.subwoofers[k].inverted));
      subs.Set(k, o);
    }
    const auto curves = [&](const std::vector<SignalVector>& levels) {
      Napi::Array a = Napi::Array::New(env, levels.size());
      for (uint32_t i = 0; i < levels.size(); ++i) a.Set(i, curve(env, s.freqs, levels[i]));
      return a;
    };
    Napi::Object spread = Napi::Object::New(env);
    spread.Set("before", Napi::Number::New(env, s.spreadBeforeDb));
    spread.Set("after", Napi::Number::New(env, s.spreadAfterDb));
    spread.Set("naive", Napi::Number::New(env, s.naiveSpreadDb));
    Napi::Object seats = Napi::Object::New(env);
    seats.Set("before", curves(s.seatsBeforeDb));
    seats.Set("after", curves(s.seatsAfterDb));
    Napi::Array combined = Napi::Array::New(env, s.combined.size());
    for (uint32_t i = 0; i < s.combined.size(); ++i) {
      Napi::Object m = Napi::Object::New(env);
      m.Set("ir", toFloat64Array(env, s.combined[i].ir));
      m.Set("sampleRate", Napi::Number::New(env, s.combined[i].sampleRate));
      m.Set("latency", Napi::Number::New(env, s.combined[i].latency));
      combined.Set(i, m);
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("subwoofers", subs);
    out.Set("spreadDb", spread);
    out.Set("seats", seats);
    out.Set("combined", combined);
    return out;
  }

  SubwoofersRequest request_;
  SubwoofersResult result_;
};

}  // namespace

// alignSubwoofers({subs: [[measurement per seat] per subwoofer], lowHz,
// highHz, maxDelayMs, maxGainDb}) -> {promise, handle}.
Napi::Value alignSubwoofers(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  SubwoofersRequest r;
  const Napi::Array subs = o.Get("subs").As<Napi::Array>();
  for (uint32_t k = 0; k < subs.Length(); ++k) r.subs.push_back(measurementsOf(subs.Get(k)));
  r.lowHz = toDouble(o.Get("lowHz"));
  r.highHz = toDouble(o.Get("highHz"));
  r.maxDelayMs = toDouble(o.Get("maxDelayMs"));
  r.maxGainDb = toDouble(o.Get("maxGainDb"));
  validateSubwoofers(r);
  return startControlledJob<SubwoofersJob>(info.Env(), std::make_shared<JobControl>(),
                                           std::move(r));
}

// alignChannels({measurements, lowHz, highHz}) and alignSubwoofer({mains,
// subs, crossoverHz, slope, maxDelayMs}) -> {promise, handle}; lib/alignment.js
// hands over every field of the right type.
Napi::Value alignChannels(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  AlignmentRequest r;
  r.channels = measurementsOf(o.Get("measurements"));
  r.lowHz = toDouble(o.Get("lowHz"));
  r.highHz = toDouble(o.Get("highHz"));
  validateAlignment(r);
  return startControlledJob<AlignJob>(info.Env(), std::make_shared<JobControl>(), std::move(r));
}

Napi::Value alignSubwoofer(const Napi::CallbackInfo& info) {
  const Napi::Object o = info[0].As<Napi::Object>();
  SubwooferRequest r;
  r.mains = measurementsOf(o.Get("mains"));
  r.subs = measurementsOf(o.Get("subs"));
  r.crossoverHz = toDouble(o.Get("crossoverHz"));
  r.slopeDbPerOctave = slopeOf(o.Get("slope"));
  r.maxDelayMs = toDouble(o.Get("maxDelayMs"));
  if (o.Has("mainsFilter")) r.mainsFilter = toSignalVector(o.Get("mainsFilter"));
  if (o.Has("subsFilter")) r.subsFilter = toSignalVector(o.Get("subsFilter"));
  validateSubwoofer(r);
  return startControlledJob<SubwooferJob>(info.Env(), std::make_shared<JobControl>(), std::move(r));
}

// designCorrection(request), fitParametricEq(request) and roomResponse(request)
// -> {promise, handle}; bad requests throw at the call.
Napi::Value designCorrection(const Napi::CallbackInfo& info) {
  CorrectionRequest r = requestOf(info[0].As<Napi::Object>());
  validateCorrection(r);
  return startControlledJob<DesignJob>(info.Env(), std::make_shared<JobControl>(), std::move(r));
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

Napi::Value roomResponse(const Napi::CallbackInfo& info) {
  CorrectionRequest r = requestOf(info[0].As<Napi::Object>());
  validateCorrection(r);
  return startControlledJob<SeatsJob>(info.Env(), std::make_shared<JobControl>(), std::move(r));
}

// averageResponses([freqs...], [magnitudeDb...], power) -> {freqs, magnitudeDb}
// over the frequencies every response covers.
Napi::Value averageResponses(const Napi::CallbackInfo& info) {
  const Napi::Array f = info[0].As<Napi::Array>();
  const Napi::Array db = info[1].As<Napi::Array>();
  std::vector<SignalVector> freqs;
  std::vector<SignalVector> levels;
  for (uint32_t i = 0; i < f.Length(); ++i) {
    freqs.push_back(toSignalVector(f.Get(i)));
    levels.push_back(toSignalVector(db.Get(i)));
  }
  const AveragedResponse a = quorvex::averageResponses(freqs, levels, toBool(info[2]));
  return curve(info.Env(), a.freqs, a.magnitudeDb);
}

}  // namespace quorvex::addon
