#include "fir/design.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "common/constants.h"
#include "dsp/biquad.h"
#include "dsp/fft.h"

namespace quorvex {
namespace detail {

// Linear in Hz and in dB between the given points, held at the end values;
// the first bracket counting up from the start. Any curve: TargetGains walks
// the ascending ones instead, to the same bracket.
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

}  // namespace detail

namespace {

enum class Window { Hann, Hamming, Blackman, Rectangular };

// Whole names, letter case included.
Window windowKind(const std::string& name) {
  if (name == "hann") return Window::Hann;
  if (name == "hamming") return Window::Hamming;
  if (name == "blackman") return Window::Blackman;
  return Window::Rectangular;
}

double windowValue(Window window, double x) {
  switch (window) {
    case Window::Hann:
      return 0.5 * (1.0 - std::cos(x));
    case Window::Hamming:
      return 0.54 - 0.46 * std::cos(x);
    case Window::Blackman:
      return (0.42 - 0.5 * std::cos(x)) + 0.08 * std::cos(2.0 * x);
    default:
      return 1.0;
  }
}

void checkRequest(const FirDesignRequest& request) {
  if (!(request.sampleRate > 0.0) || std::isinf(request.sampleRate)) {
    throw std::invalid_argument("sampleRate muss > 0 sein");
  }
  if (request.freqs.size() != request.mags.size()) {
    throw std::invalid_argument("freqs und mags muessen gleich lang sein");
  }
  for (const double level : request.mags) {
    if (!std::isfinite(level))
      throw std::invalid_argument("mags darf nur endliche Werte enthalten");
  }
  if (!std::isfinite(request.crossoverFreq)) {
    throw std::invalid_argument("crossoverFreq muss eine endliche Zahl sein");
  }
}

// Non-decreasing and free of NaN (a lone NaN point has no neighbour to fail
// the comparison with).
bool ascending(const SignalVector& v) {
  for (size_t k = 0; k < v.size(); ++k) {
    if (std::isnan(v[k]) || (k > 0 && !(v[k - 1] <= v[k]))) return false;
  }
  return true;
}

// Target gains of grid points asked for in increasing order, as the written
// rule gives them. On an ascending curve the first bracket freqs[k] <= f <=
// freqs[k + 1] is the one below the first point at or above f, and since f
// only rises, that point is found by walking on from the last one.
class TargetGains {
 public:
  // The walk needs grid frequencies that rise with j: a finite rate above 0.
  TargetGains(const FirDesignRequest& request, uint32_t transform)
      : request_(request),
        transform_(static_cast<double>(transform)),
        walk_(request.sampleRate > 0.0 && std::isfinite(request.sampleRate) &&
              ascending(request.freqs)) {}

  double at(uint32_t j) {
    const double f = static_cast<double>(j) * request_.sampleRate / transform_;
    if (f < 20.0 || f > 20000.0) return 1.0;
    // Below the crossover the gain is 1 whatever the level.
    if (request_.hybridMode && f < request_.crossoverFreq) return 1.0;
    const double level =
        walk_ ? walkedLevel(f) : detail::measuredLevel(request_.freqs, request_.mags, f);
    const double gainDb = request_.maxBoostDb < -level ? request_.maxBoostDb : -level;
    // Runs of equal levels (held ends, the boost limit) share one pow.
    if (!(gainDb == lastDb_)) {
      lastDb_ = gainDb;
      lastGain_ = std::pow(10.0, gainDb / 20.0);
    }
    return lastGain_;
  }

 private:
  double walkedLevel(double f) {
    const SignalVector& freqs = request_.freqs;
    const SignalVector& mags = request_.mags;
    const size_t count = freqs.size();
    if (count == 0) return 0.0;
    if (f <= freqs[0]) return mags[0];
    if (f >= freqs[count - 1]) return mags[count - 1];
    while (freqs[above_] < f) ++above_;  // stops at count - 1 at the latest
    const size_t k = above_ - 1;
    return (f - freqs[k]) / (freqs[k + 1] - freqs[k]) * (mags[k + 1] - mags[k]) + mags[k];
  }

  const FirDesignRequest& request_;
  double transform_;
  bool walk_;
  size_t above_ = 0;
  double lastDb_ = std::nan("");
  double lastGain_ = 1.0;
};

// The zero-phase spectrum, real and even, into x (2 n doubles): X[i] =
// X[n - i] = gain(i) for 0 < i < n/2, asked for in increasing i; DC and
// Nyquist 0.
template <typename Gain>
void fillSpectrum(double* x, uint32_t n, Gain&& gain) {
  x[0] = x[1] = 0.0;
  x[n] = x[n + 1] = 0.0;
  for (uint32_t i = 1; i < n / 2; ++i) {
    const double g = gain(i);
    x[2 * i] = g;
    x[2 * i + 1] = 0.0;
    x[2 * (n - i)] = g;
    x[2 * (n - i) + 1] = 0.0;
  }
}

// One inverse transform, centred on tap (L - 1) / 2, windowed. The 1/n of
// the inverse is applied to the L real parts that are read, not to all n.
SignalVector firFromSpectrum(double* x, uint32_t n, uint32_t taps, const std::string& name) {
  detail::fft(x, n, true, false, detail::FftUnit::Best);
  const double r = 1.0 / static_cast<double>(n);
  const Window window = windowKind(name);
  const uint32_t centre = (taps - 1) / 2;
  SignalVector fir(taps);
  for (uint32_t t = 0; t < taps; ++t) {
    const uint32_t idx = t >= centre ? t - centre : n - (centre - t);
    const double at = static_cast<double>(t) * kTwoPi / static_cast<double>(taps - 1);
    double v = windowValue(window, at) * (x[2 * size_t{idx}] * r);
    if (!std::isfinite(v)) v = 0.0;
    if (std::fabs(v) < 1e-15) v = 0.0;
    fir[t] = v;
  }
  return fir;
}

// Uninitialised: fillSpectrum writes every value.
std::unique_ptr<double[]> spectrumBuffer(uint32_t n) {
  return std::unique_ptr<double[]>(new double[2 * size_t{n}]);
}

}  // namespace

FirSize firSize(int32_t numTaps) {
  const int64_t t = numTaps < 2 ? 2 : numTaps;
  const auto taps = static_cast<uint32_t>(t % 2 == 1 ? t : t + 1);
  uint32_t transform = nextPowerOf2(4 * uint64_t{taps});
  if (transform < 65536) transform = 65536;
  return {taps, transform};
}

SignalVector buildTargetGains(const FirDesignRequest& request, uint32_t transform) {
  SignalVector gains(transform / 2 + 1);
  TargetGains target(request, transform);
  for (uint32_t j = 0; j <= transform / 2; ++j) gains[j] = target.at(j);
  return gains;
}

SignalVector designFir(const SignalVector& targetGains, int32_t numTaps,
                       const std::string& window) {
  const FirSize size = firSize(numTaps);
  const std::unique_ptr<double[]> x = spectrumBuffer(size.transform);
  fillSpectrum(x.get(), size.transform,
               [&](uint32_t i) { return i < targetGains.size() ? targetGains[i] : 0.0; });
  return firFromSpectrum(x.get(), size.transform, size.taps, window);
}

SignalVector designBassSections(double crossoverFreq, double sampleRate) {
  double fc = crossoverFreq;
  if (crossoverFreq < 1.0) {
    fc = 1.0;
  } else if (0.49 * sampleRate < crossoverFreq) {
    fc = 0.49 * sampleRate;
  }
  const Biquad s = lowPassSection(fc, sampleRate);
  return {s.b0, s.b1, s.b2, s.a1, s.a2, s.b0, s.b1, s.b2, s.a1, s.a2};
}

FirDesignResult generateFirLite(const FirDesignRequest& request) {
  checkRequest(request);
  const FirSize size = firSize(request.numTaps);
  FirDesignResult result;
  {
    const std::unique_ptr<double[]> x = spectrumBuffer(size.transform);
    TargetGains target(request, size.transform);
    fillSpectrum(x.get(), size.transform, [&](uint32_t i) { return target.at(i); });
    result.fir = firFromSpectrum(x.get(), size.transform, size.taps, request.window);
  }
  if (request.hybridMode) {
    result.iirBass = designBassSections(request.crossoverFreq, request.sampleRate);
  }
  return result;
}

}  // namespace quorvex
