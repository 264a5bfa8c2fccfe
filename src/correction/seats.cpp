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
constexpr double kFlatPart = 0.5;
constexpr double kModalBelowHz = 100.0;

}  // namespace

double windowSeconds(const WindowSpec& w, double hz) {
  // Below the modal region's top the window lengthens past its cycles
  // (as the square of the octaves down), so that a mode's full Q is read.
  const double modal = 1.0 + (kModalBelowHz / hz) * (kModalBelowHz / hz);
  return std::clamp(w.cycles / hz * modal, w.minSec, w.maxSec);
}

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

namespace {

// sum_{j < count} x[j] e^(i (theta0 + j dtheta)): four phasors a sample
// apart, each stepped by 4 dtheta, so that the products do not wait on one
// another; each restarted from the exact phase now and then, since the
// recurrence drifts.
std::complex<double> phasorSum(const double* x, size_t count, double theta0, double dtheta) {
  constexpr size_t kRestart = 256;
  std::complex<double> acc[4] = {};
  const std::complex<double> step4 = std::polar(1.0, 4.0 * dtheta);
  for (size_t start = 0; start < count; start += kRestart) {
    const size_t end = std::min(count, start + kRestart);
    std::complex<double> z[4];
    for (size_t c = 0; c < 4; ++c)
      z[c] = std::polar(1.0, theta0 + dtheta * static_cast<double>(start + c));
    size_t j = start;
    for (; j + 4 <= end; j += 4) {
      for (size_t c = 0; c < 4; ++c) {
        acc[c] += x[j + c] * z[c];
        z[c] *= step4;
      }
    }
    for (size_t c = 0; j < end; ++j, ++c) acc[c] += x[j] * z[c];
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// sum_j x[j] (1 + cos(a0 + j da)) / 2 e^(i (theta0 + j dtheta)): the raised
// cosine written as three phasors, so that no cosine is taken per sample.
std::complex<double> raisedCosineSum(const double* x, size_t count, double theta0, double dtheta,
                                     double a0, double da) {
  return 0.5 * phasorSum(x, count, theta0, dtheta) +
         0.25 * std::polar(1.0, a0) * phasorSum(x, count, theta0, dtheta + da) +
         0.25 * std::polar(1.0, -a0) * phasorSum(x, count, theta0, dtheta - da);
}

}  // namespace

ComplexVector windowedResponse(const SeatMeasurement& m, const SignalVector& freqs,
                               const WindowSpec& w) {
  const double fs = m.sampleRate;
  const auto n = static_cast<long long>(m.ir.size());
  const double* x = m.ir.data();
  ComplexVector out(freqs.size());
  const double pre = std::max(1.0, std::round(w.preSec * fs));
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double hz = freqs[i];
    const double theta = -kTwoPi * hz / fs;
    // The phase of sample k: theta (k - latency).
    const auto phaseAt = [&](long long k) { return theta * (static_cast<double>(k) - m.latency); };
    if (!(w.cycles > 0.0)) {
      out[i] = phasorSum(x, static_cast<size_t>(n), phaseAt(0), theta);
      continue;
    }
    // Samples at t = k - latency: the rise over (-pre, 0), flat over
    // [0, flat], the fall over (flat, fall); zero elsewhere.
    const double fall = windowSeconds(w, hz) * fs;
    const double flat = kFlatPart * fall;
    const auto firstAt = [&](double t) {
      return std::clamp(static_cast<long long>(std::ceil(m.latency + t)), 0LL, n);
    };
    const long long riseFrom = firstAt(-pre + 1e-9);
    const long long flatFrom = firstAt(0.0);
    const long long fallFrom = std::max(flatFrom, firstAt(flat + 1e-9));
    const long long end = std::max(fallFrom, firstAt(fall));
    std::complex<double> sum = 0.0;
    // Rise: (1 + cos(pi t / pre)) / 2.
    if (flatFrom > riseFrom) {
      const double t0 = static_cast<double>(riseFrom) - m.latency;
      sum += raisedCosineSum(x + riseFrom, static_cast<size_t>(flatFrom - riseFrom),
                             phaseAt(riseFrom), theta, kPi * t0 / pre, kPi / pre);
    }
    if (fallFrom > flatFrom)
      sum += phasorSum(x + flatFrom, static_cast<size_t>(fallFrom - flatFrom), phaseAt(flatFrom),
                       theta);
    // Fall: (1 + cos(pi (t - flat) / (fall - flat))) / 2.
    if (end > fallFrom) {
      const double t0 = static_cast<double>(fallFrom) - m.latency - flat;
      const double span = fall - flat;
      sum += raisedCosineSum(x + fallFrom, static_cast<size_t>(end - fallFrom), phaseAt(fallFrom),
                             theta, kPi * t0 / span, kPi / span);
    }
    out[i] = sum;
  }
  return out;
}

void checkMeasurement(const SeatMeasurement& m, const std::string& name) {
  checkLimit("designSampleRate", m.sampleRate, (name + ".sampleRate").c_str());
  if (m.ir.size() < 64)
    throw std::invalid_argument(name + ".ir must hold an impulse response of at least 64 samples");
  checkLimit("irSamples", static_cast<double>(m.ir.size()), (name + ".ir's length").c_str());
  for (double v : m.ir)
    if (!std::isfinite(v)) throw std::invalid_argument(name + ".ir must hold finite samples");
  // Behind a loopback reference the direct sound of a path without delay
  // lies at 0, a little either side: its window starts at the response's start.
  if (!(std::isfinite(m.latency) && m.latency >= -0.001 * m.sampleRate &&
        m.latency < static_cast<double>(m.ir.size())))
    throw std::invalid_argument(name + ".latency must lie within its ir");
}

}  // namespace quorvex
