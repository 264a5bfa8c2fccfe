#include "correction/seats.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/limits.h"
#include "dsp/response.h"

namespace quorvex {
namespace {

constexpr double kGridLowHz = 10.0;
constexpr double kGridPerOctave = 96.0;
constexpr double kGridTop = 0.45;  // of the sample rate
// Variable smoothing: this fraction below the first frequency, the second
// above the second, in octaves linearly in log-frequency between.
constexpr double kFineFraction = 1.0 / 48.0;
constexpr double kFineBelowHz = 100.0;
constexpr double kCoarseFraction = 1.0 / 3.0;
constexpr double kCoarseAboveHz = 10000.0;

}  // namespace

double smoothingAt(const SmoothingSpec& spec, double hz) {
  if (!spec.variable) return spec.fraction;
  if (hz <= kFineBelowHz) return kFineFraction;
  if (hz >= kCoarseAboveHz) return kCoarseFraction;
  const double t = std::log(hz / kFineBelowHz) / std::log(kCoarseAboveHz / kFineBelowHz);
  return kFineFraction + t * (kCoarseFraction - kFineFraction);
}

SignalVector smoothBySpec(const SignalVector& freqs, const SignalVector& db,
                          const SmoothingSpec& spec) {
  if (!spec.variable && !(spec.fraction > 0.0)) return db;
  const size_t n = freqs.size();
  // Prefix sums of power over the points; a window is the points within
  // +-fraction/2 octave of its centre, each counted once.
  std::vector<double> cumulative(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) cumulative[i + 1] = cumulative[i] + std::pow(10.0, db[i] / 10.0);
  SignalVector out(n);
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0; i < n; ++i) {
    const double half = std::exp2(smoothingAt(spec, freqs[i]) / 2.0) * (1.0 + 1e-9);
    lo = static_cast<size_t>(std::lower_bound(freqs.begin(), freqs.end(), freqs[i] / half) -
                             freqs.begin());
    hi = static_cast<size_t>(std::upper_bound(freqs.begin(), freqs.end(), freqs[i] * half) -
                             freqs.begin());
    const double power = (cumulative[hi] - cumulative[lo]) / static_cast<double>(hi - lo);
    out[i] = 10.0 * std::log10(std::max(power, 1e-300));
  }
  return out;
}

SignalVector designGrid(double sampleRate) {
  SignalVector f;
  for (size_t i = 0;; ++i) {
    const double hz = kGridLowHz * std::exp2(static_cast<double>(i) / kGridPerOctave);
    if (hz > kGridTop * sampleRate) break;
    f.push_back(hz);
  }
  return f;
}

ComplexVector windowedResponse(const SeatMeasurement& m, const SignalVector& freqs,
                               const WindowSpec& w) {
  const double fs = m.sampleRate;
  const auto n = static_cast<long long>(m.ir.size());
  ComplexVector out(freqs.size());
  const long long pre = std::max(1LL, std::llround(w.preSec * fs));
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double hz = freqs[i];
    long long first = 0;
    long long last = n - 1;
    double fall = 0.0;  // samples of the window after the direct sound
    if (w.cycles > 0.0) {
      fall = std::clamp(w.cycles / hz, w.minSec, w.maxSec) * fs;
      first = std::max(0LL, static_cast<long long>(std::floor(m.latency)) - pre);
      last = std::min(n - 1, static_cast<long long>(std::ceil(m.latency + fall)));
    }
    const double theta = -kTwoPi * hz / fs;
    const std::complex<double> step = std::polar(1.0, theta);
    std::complex<double> sum = 0.0;
    std::complex<double> z = 1.0;
    for (long long k = first; k <= last; ++k) {
      // The recurrence drifts; restart it from the exact phasor now and then.
      if (((k - first) & 255) == 0) z = std::polar(1.0, theta * (static_cast<double>(k) - m.latency));
      double weight = 1.0;
      if (w.cycles > 0.0) {
        const double t = static_cast<double>(k) - m.latency;
        if (t < 0.0) {
          weight = t <= -static_cast<double>(pre)
                       ? 0.0
                       : 0.5 * (1.0 + std::cos(kPi * t / static_cast<double>(pre)));
        } else {
          weight = t >= fall ? 0.0 : 0.5 * (1.0 + std::cos(kPi * t / fall));
        }
      }
      sum += weight * m.ir[static_cast<size_t>(k)] * z;
      z *= step;
    }
    out[i] = sum;
  }
  return out;
}

void checkMeasurement(const SeatMeasurement& m, const std::string& name) {
  checkLimit("designSampleRate", m.sampleRate, (name + ".sampleRate").c_str());
  if (m.ir.size() < 64)
    throw std::invalid_argument(name + ".ir must hold an impulse response of at least 64 samples");
  for (double v : m.ir)
    if (!std::isfinite(v)) throw std::invalid_argument(name + ".ir must hold finite samples");
  if (!(std::isfinite(m.latency) && m.latency >= 0.0 &&
        m.latency < static_cast<double>(m.ir.size())))
    throw std::invalid_argument(name + ".latency must lie within its ir");
}

}  // namespace quorvex
