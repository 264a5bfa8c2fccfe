#include "dsp/response.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/constants.h"
#include "dsp/real_fft.h"

namespace quorvex {
namespace {

constexpr double kGridLowHz = 20.0;
constexpr double kGridPerOctave = 48.0;
constexpr size_t kGridPoints = 481;

}  // namespace

double interpolateLog(const SignalVector& freqs, const SignalVector& values, double hz) {
  if (hz <= freqs.front()) return values.front();
  if (hz >= freqs.back()) return values.back();
  const auto it = std::upper_bound(freqs.begin(), freqs.end(), hz);
  const auto i = static_cast<size_t>(it - freqs.begin());
  const double t = std::log(hz / freqs[i - 1]) / std::log(freqs[i] / freqs[i - 1]);
  return values[i - 1] + t * (values[i] - values[i - 1]);
}

SignalVector responseGrid() {
  SignalVector f(kGridPoints);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = kGridLowHz * std::exp2(static_cast<double>(i) / kGridPerOctave);
  return f;
}

SignalVector smoothFractionalOctave(const SignalVector& freqs, const SignalVector& magnitudeDb,
                                    double fraction) {
  if (freqs.size() != magnitudeDb.size())
    throw std::invalid_argument("freqs and magnitudeDb must have the same length");
  if (!(fraction > 0.0 && fraction <= 10.0))
    throw std::invalid_argument("fraction must be above 0 and at most 10 octaves");
  for (size_t i = 0; i < freqs.size(); ++i) {
    if (!(freqs[i] > 0.0) || !std::isfinite(freqs[i]) || (i > 0 && !(freqs[i] > freqs[i - 1])))
      throw std::invalid_argument("freqs must be positive and ascending");
  }
  // Points exactly on a band edge belong to the band, whatever the rounding.
  const double half = std::exp2(fraction / 2.0) * (1.0 + 1e-9);
  const double kPowerPerDb = std::log(10.0) / 10.0;  // 10^(dB/10) = exp(dB * this)
  // The window's power is a running sum (add what enters, take off what
  // leaves), checked against its own rounding: each step may err by one
  // rounding of the largest sum it has held. Before that could reach 1e-12 of
  // the sum (a quiet stretch right after a loud one), the sum is taken afresh
  // from a tree of block sums, in log n steps and from the window's own terms
  // only. Linear in the points for any curve that is not pathological, n log n
  // for any.
  const size_t n = freqs.size();
  size_t leaves = 1;
  while (leaves < n) leaves *= 2;
  std::vector<double> tree(2 * leaves, 0.0);
  std::vector<size_t> finite(n + 1, 0);
  for (size_t j = 0; j < n; ++j) {
    const bool use = std::isfinite(magnitudeDb[j]);
    tree[leaves + j] = use ? std::exp(magnitudeDb[j] * kPowerPerDb) : 0.0;
    finite[j + 1] = finite[j] + (use ? 1 : 0);
  }
  for (size_t k = leaves; k-- > 1;) tree[k] = tree[2 * k] + tree[2 * k + 1];
  const auto windowPower = [&](size_t from, size_t to) {
    double sum = 0.0;
    for (size_t l = from + leaves, r = to + leaves; l < r; l /= 2, r /= 2) {
      if (l & 1) sum += tree[l++];
      if (r & 1) sum += tree[--r];
    }
    return sum;
  };
  constexpr double kRounding = 1.2e-16;  // one rounding, relative
  constexpr double kAllowed = 1e-12;     // error allowed, relative to the sum
  double running = 0.0;
  double largest = 0.0;  // largest running sum since it was last taken afresh
  double steps = 0.0;    // additions since then
  SignalVector out(n);
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0; i < n; ++i) {
    while (hi < n && freqs[hi] <= freqs[i] * half) {
      running += tree[leaves + hi++];
      largest = std::max(largest, running);
      ++steps;
    }
    while (freqs[lo] < freqs[i] / half) {
      running -= tree[leaves + lo++];
      ++steps;
    }
    if (steps * kRounding * largest > kAllowed * running || !(running >= 0.0)) {
      running = windowPower(lo, hi);
      largest = running;
      steps = 0.0;
    }
    const size_t count = finite[hi] - finite[lo];
    const double power = running;
    out[i] = count > 0 ? 10.0 * std::log10(power / static_cast<double>(count))
                       : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

ComplexVector dtft(const SignalVector& h, const SignalVector& freqs, double sampleRate) {
  ComplexVector out(freqs.size());
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double theta = -2.0 * kPi * freqs[i] / sampleRate;
    const std::complex<double> step = std::polar(1.0, theta);
    std::complex<double> sum = 0.0;
    std::complex<double> z = 1.0;
    for (size_t n = 0; n < h.size(); ++n) {
      // The recurrence drifts; restart it from the exact phasor now and then.
      if ((n & 255) == 0) z = std::polar(1.0, theta * static_cast<double>(n));
      sum += h[n] * z;
      z *= step;
    }
    out[i] = sum;
  }
  return out;
}

ComplexVector firResponse(const SignalVector& h, const SignalVector& freqs, double sampleRate) {
  if (h.empty() || static_cast<double>(h.size()) * static_cast<double>(freqs.size()) <= 33554432.0)
    return dtft(h, freqs, sampleRate);
  uint32_t n = 16;
  while (n < h.size()) n *= 2;
  n *= 16;
  ComplexVector bins(n / 2 + 1);
  realFftPadded(h.data(), h.size(), n, bins.data());
  const long half = static_cast<long>(n / 2);
  // The whole periodic, Hermitian spectrum from its half.
  const auto bin = [&](long k) {
    k %= static_cast<long>(n);
    if (k < 0) k += static_cast<long>(n);
    return k <= half ? bins[static_cast<size_t>(k)] : std::conj(bins[static_cast<size_t>(n - k)]);
  };
  ComplexVector out(freqs.size());
  for (size_t i = 0; i < freqs.size(); ++i) {
    const double at = freqs[i] / sampleRate * static_cast<double>(n);
    const double k0 = std::floor(at);
    const double t = at - k0;
    const long k = static_cast<long>(k0);
    // Lagrange's cubic through the bins k - 1 .. k + 2.
    const double wm = -t * (t - 1.0) * (t - 2.0) / 6.0;
    const double w0 = (t + 1.0) * (t - 1.0) * (t - 2.0) / 2.0;
    const double w1 = -(t + 1.0) * t * (t - 2.0) / 2.0;
    const double w2 = (t + 1.0) * t * (t - 1.0) / 6.0;
    out[i] = wm * bin(k - 1) + w0 * bin(k) + w1 * bin(k + 1) + w2 * bin(k + 2);
  }
  return out;
}

void checkResponse(const SignalVector& freqs, const SignalVector& db, const std::string& freqsName,
                   const std::string& dbName) {
  const auto refuse = [](const std::string& text) { throw std::invalid_argument(text); };
  if (freqs.size() < 2) refuse(freqsName + " must hold at least two frequencies");
  if (db.size() != freqs.size()) refuse(dbName + " must have as many values as " + freqsName);
  for (size_t i = 0; i < freqs.size(); ++i) {
    if (!(std::isfinite(freqs[i]) && freqs[i] > 0.0 && (i == 0 || freqs[i] > freqs[i - 1])))
      refuse(freqsName + " must be finite, positive and ascending");
    if (!(std::abs(db[i]) <= 1000.0)) refuse(dbName + " must be finite levels within +-1000 dB");
  }
}

}  // namespace quorvex
