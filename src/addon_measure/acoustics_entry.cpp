#include <napi.h>

#include <cmath>
#include <optional>

#include "addon/conventions.h"
#include "addon_measure/job.h"
#include "analysis/acoustics.h"

namespace quorvex::addon {
namespace {

Napi::Value numberOrNull(Napi::Env env, const std::optional<double>& v) {
  return v ? Napi::Number::New(env, *v) : env.Null();
}

Napi::Object figuresObject(Napi::Env env, const DecayFigures& f) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("centerHz", numberOrNull(env, f.centerHz));
  out.Set("edt", numberOrNull(env, f.edt));
  out.Set("edtR", numberOrNull(env, f.edtR));
  out.Set("t20", numberOrNull(env, f.t20));
  out.Set("t20R", numberOrNull(env, f.t20R));
  out.Set("t30", numberOrNull(env, f.t30));
  out.Set("t30R", numberOrNull(env, f.t30R));
  out.Set("c50", numberOrNull(env, f.c50));
  out.Set("c80", numberOrNull(env, f.c80));
  out.Set("d50", numberOrNull(env, f.d50));
  out.Set("ts", numberOrNull(env, f.ts));
  out.Set("inrDb", numberOrNull(env, f.inrDb));
  out.Set("truncationSec", numberOrNull(env, f.truncationSec));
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

}  // namespace

// roomAcoustics(ir, sampleRate, third, start) -> {bands, broadband}; start
// below 0 means the ISO start. lib/acoustics.js has checked the types.
Napi::Value roomAcoustics(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const SignalVector ir = toSignalVector(info[0]);
  const double sampleRate = toDouble(info[1]);
  AcousticsRequest request;
  request.bands = toBool(info[2]) ? BandSet::Third : BandSet::Octave;
  const double start = toDouble(info[3]);
  if (start >= 0.0) request.start = static_cast<size_t>(start);
  const AcousticsResult r = analyzeRoomAcoustics(ir, sampleRate, request);
  Napi::Array bands = Napi::Array::New(env, r.bands.size());
  for (size_t i = 0; i < r.bands.size(); ++i)
    bands.Set(static_cast<uint32_t>(i), figuresObject(env, r.bands[i]));
  Napi::Object out = Napi::Object::New(env);
  out.Set("bands", bands);
  out.Set("broadband", figuresObject(env, r.broadband));
  return out;
}

}  // namespace quorvex::addon
