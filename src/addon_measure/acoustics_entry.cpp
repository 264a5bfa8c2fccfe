#include <napi.h>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/entries.h"
#include "analysis/acoustics.h"

namespace quorvex::addon {
namespace {

Napi::Value numberOrNull(Napi::Env env, const std::optional<double>& v) {
  return v ? Napi::Number::New(env, *v) : env.Null();
}

Napi::Object figuresObject(Napi::Env env, const DecayFigures& f) {
  Napi::Object out = Napi::Object::New(env);
  // In this order: the result's keys are part of its shape.
  const std::pair<const char*, const std::optional<double>&> figures[] = {
      {"centerHz", f.centerHz},
      {"edt", f.edt},
      {"edtR", f.edtR},
      {"t20", f.t20},
      {"t20R", f.t20R},
      {"t30", f.t30},
      {"t30R", f.t30R},
      {"c50", f.c50},
      {"c80", f.c80},
      {"d50", f.d50},
      {"ts", f.ts},
      {"inrDb", f.inrDb},
      {"truncationSec", f.truncationSec}};
  for (const auto& [key, value] : figures) out.Set(key, numberOrNull(env, value));
  Napi::Object valid = Napi::Object::New(env);
  valid.Set("edt", Napi::Boolean::New(env, f.edtValid));
  valid.Set("t20", Napi::Boolean::New(env, f.t20Valid));
  valid.Set("t30", Napi::Boolean::New(env, f.t30Valid));
  out.Set("valid", valid);
  Napi::Object decay = Napi::Object::New(env);
  decay.Set("times", toFloat64Array(env, f.decayTimes));
  decay.Set("levelsDb", toFloat64Array(env, f.decayDb));
  out.Set("decay", decay);
  return out;
}

class AcousticsJob final : public PromiseJob {
 public:
  AcousticsJob(Napi::Env env, Napi::Promise::Deferred deferred, SignalVector ir, double sampleRate,
               AcousticsRequest request)
      : PromiseJob(env, deferred), ir_(std::move(ir)), sampleRate_(sampleRate), request_(request) {}

 private:
  void Compute() override {
    result_ = analyzeRoomAcoustics(ir_, sampleRate_, request_, &cancel());
    ir_ = SignalVector();  // the input's memory goes as soon as it is read
  }

  Napi::Value Result(Napi::Env env) override {
    Napi::Array bands = Napi::Array::New(env, result_.bands.size());
    for (size_t i = 0; i < result_.bands.size(); ++i)
      bands.Set(static_cast<uint32_t>(i), figuresObject(env, result_.bands[i]));
    Napi::Object out = Napi::Object::New(env);
    out.Set("bands", bands);
    out.Set("broadband", figuresObject(env, result_.broadband));
    out.Set("decays", Napi::Boolean::New(env, result_.decays));
    return out;
  }

  SignalVector ir_;
  double sampleRate_;
  AcousticsRequest request_;
  AcousticsResult result_;
};

}  // namespace

// roomAcoustics(ir, sampleRate, third, start) -> {promise, handle}; start
// below 0 means the ISO start. lib/acoustics.js has checked the types.
Napi::Value roomAcoustics(const Napi::CallbackInfo& info) {
  SignalVector ir = toSignalVector(info[0]);
  const double sampleRate = toDouble(info[1]);
  AcousticsRequest request;
  request.bands = toBool(info[2]) ? BandSet::Third : BandSet::Octave;
  const double start = toDouble(info[3]);
  if (start >= 0.0) request.start = static_cast<size_t>(start);
  validateAcoustics(ir, sampleRate, request);  // bad input throws at the call
  return startControlledJob<AcousticsJob>(info.Env(), std::make_shared<JobControl>(), std::move(ir),
                                          sampleRate, request);
}

}  // namespace quorvex::addon
