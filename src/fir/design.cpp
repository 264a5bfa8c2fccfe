#include "fir/design.h"

#include <cmath>

#include "dsp/fft.h"

namespace quorvex {
namespace detail {

// Linear in Hz and in dB between the given points, held at the end values.
double measuredLevel(const SignalVector& freqs, const SignalVector& mags, double f) {
  const size_t count = freqs.size();
  if (count == 0) return 0.0;
  if (f <= freqs[0]) return mags[0];
  if (f >= freqs[count - 1]) return mags[count - 1];
  for (size_t k = 0; k + 1 < count; ++k) {
    if (freqs[k] <= f && f <= freqs[k + 1]) {
      return (f - freqs[k]) / (freqs[k + 1] - freqs[k]) * (mags[k + 1] - mags[k]) + mags[k];
    }
  }
  return 0.0;  // only reachable when freqs is not ascending
}

double windowValue(const std::string& window, double x) {
  if (window == "hann") return 0.5 * (1.0 - std::cos(x));
  if (window == "hamming") return 0.54 - 0.46 * std::cos(x);
  if (window == "blackman") return (0.42 - 0.5 * std::cos(x)) + 0.08 * std::cos(2.0 * x);
  return 1.0;
}

}  // namespace detail

FirSize firSize(int32_t numTaps) {
  const int64_t t = numTaps < 2 ? 2 : numTaps;
  const auto taps = static_cast<uint32_t>(t % 2 == 1 ? t : t + 1);
  uint32_t transform = nextPowerOf2(4 * uint64_t{taps});
  if (transform < 65536) transform = 65536;
  return {taps, transform};
}

SignalVector buildTargetGains(const FirDesignRequest& request, uint32_t transform) {
  SignalVector gains(transform / 2 + 1);
  for (uint32_t j = 0; j <= transform / 2; ++j) {
    const double f = static_cast<double>(j) * request.sampleRate / static_cast<double>(transform);
    if (f < 20.0 || f > 20000.0) {
      gains[j] = 1.0;
      continue;
    }
    const double level = detail::measuredLevel(request.freqs, request.mags, f);
    const double gainDb = request.maxBoostDb < -level ? request.maxBoostDb : -level;
    const double g = std::pow(10.0, gainDb / 20.0);
    gains[j] = (request.hybridMode && f < request.crossoverFreq) ? 1.0 : g;
  }
  return gains;
}

SignalVector designFir(const SignalVector& targetGains, int32_t numTaps, const std::string& window) {
  const FirSize size = firSize(numTaps);
  const uint32_t n = size.transform;
  const uint32_t taps = size.taps;

  ComplexVector spectrum(n);
  for (uint32_t i = 1; i < n / 2; ++i) {
    const double g = i < targetGains.size() ? targetGains[i] : 0.0;
    spectrum[i] = {g, 0.0};
    spectrum[n - i] = {g, 0.0};
  }
  fft(spectrum, true);

  const uint32_t centre = (taps - 1) / 2;
  SignalVector fir(taps);
  for (uint32_t t = 0; t < taps; ++t) {
    const uint32_t idx = t >= centre ? t - centre : n - (centre - t);
    const double x = static_cast<double>(t) * 6.283185307179586 / static_cast<double>(taps - 1);
    double v = detail::windowValue(window, x) * spectrum[idx].real();
    if (!std::isfinite(v)) v = 0.0;
    if (std::fabs(v) < 1e-15) v = 0.0;
    fir[t] = v;
  }
  return fir;
}

SignalVector designBassSections(double crossoverFreq, double sampleRate) {
  double fc = crossoverFreq;
  if (crossoverFreq < 1.0) {
    fc = 1.0;
  } else if (0.49 * sampleRate < crossoverFreq) {
    fc = 0.49 * sampleRate;
  }
  const double k = std::tan(fc * 3.141592653589793 / sampleRate);
  const double q = 0.7071;
  const double norm = 1.0 / (k / q + 1.0 + k * k);
  const double b0 = k * k * norm;
  const double b1 = 2.0 * b0;
  const double a1 = 2.0 * (k * k - 1.0) * norm;
  const double a2 = (1.0 - k / q + k * k) * norm;
  return {b0, b1, b0, a1, a2, b0, b1, b0, a1, a2};
}

FirDesignResult designCorrection(const FirDesignRequest& request) {
  const FirSize size = firSize(request.numTaps);
  FirDesignResult result;
  result.fir = designFir(buildTargetGains(request, size.transform), request.numTaps, request.window);
  if (request.hybridMode) result.iirBass = designBassSections(request.crossoverFreq, request.sampleRate);
  return result;
}

}  // namespace quorvex
