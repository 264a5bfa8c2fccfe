#include "addon/conventions.h"
#include "addon/entries.h"
#include "fir/design.h"

namespace quorvex::addon {

Napi::Value generateFirLite(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FirDesignRequest request;
  request.freqs = toSignalVector(info[0]);
  request.mags = toSignalVector(info[1]);
  request.sampleRate = toDouble(info[2]);
  request.numTaps = toInt32(info[3]);
  request.window = toUtf8(info[4]);
  request.crossoverFreq = optionalNumber(info, 5).value_or(150.0);
  request.hybridMode = optionalBoolean(info, 6).value_or(true);
  request.maxBoostDb = optionalNumber(info, 7).value_or(9.0);
  if (request.numTaps < 2) request.numTaps = 2;

  // The design checks the request itself (sample rate, lengths, finite
  // levels and crossover) before it allocates anything.
  const FirDesignResult design = quorvex::generateFirLite(request);

  Napi::Float64Array iirBass = toFloat64Array(env, design.iirBass);
  Napi::Object result = Napi::Object::New(env);
  Napi::Float64Array fir = toFloat64Array(env, design.fir);
  result.Set("fir", fir);
  result.Set("iirBass", iirBass);
  result.Set("sampleRate", Napi::Number::New(env, request.sampleRate));
  result.Set("numTaps", Napi::Number::New(env, static_cast<double>(design.fir.size())));
  result.Set("crossoverFreq", Napi::Number::New(env, request.crossoverFreq));
  result.Set("hybridMode", Napi::Boolean::New(env, request.hybridMode));
  return result;
}

}  // namespace quorvex::addon
