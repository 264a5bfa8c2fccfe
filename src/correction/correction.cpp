#include "correction/correction.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "common/constants.h"
#include "common/limits.h"
#include "dsp/fft.h"
#include "dsp/response.h"
#include "dsp/spectrum.h"

namespace quorvex {
namespace {

constexpr double kLnPerDb = 0.11512925464970229;  // ln(10) / 20: natural-log gain of 1 dB

void require(bool ok, const char* text) {
  if (!ok) throw std::invalid_argument(text);
}

}  // namespace

void validateCorrection(const CorrectionRequest& r) {
  checkResponse(r.freqs, r.magnitudeDb, "freqs", "magnitudeDb");
  checkLimit("designSampleRate", r.sampleRate, "sampleRate");
  checkLimit("taps", r.taps);
  require(std::isfinite(r.lowHz) && std::isfinite(r.highHz) && r.lowHz >= 1.0 &&
              r.highHz > r.lowHz * 1.25 && r.highHz < r.sampleRate / 2.0,
          "range must be [lowHz, highHz] with lowHz from 1 Hz, highHz at least 1.25 lowHz and "
          "below half the sample rate");
  checkLimit("maxBoostDb", r.maxBoostDb);
  checkLimit("maxCutDb", r.maxCutDb);
  checkLimit("smoothing", r.smoothing);
  if (r.target.kind == TargetCurve::Kind::Points) {
    checkResponse(r.target.freqs, r.target.db, "target.freqs", "target.db");
  } else {
    checkLimit("tiltDbPerOctave", r.target.tiltDbPerOctave, "target.tiltDbPerOctave");
    checkLimit("bassDb", r.target.bassDb, "target.bassDb");
    checkLimit("bassHz", r.target.bassHz, "target.bassHz");
  }
  if (r.phase == CorrectionPhase::Mixed) {
    require(r.phaseDeg.size() == r.freqs.size(),
            "phaseDeg (the measured phase, as many values as freqs) is required for phase 'mixed'");
    for (double v : r.phaseDeg) require(std::isfinite(v), "phaseDeg must be finite");
    require(
        std::isfinite(r.mixedBelowHz) && r.mixedBelowHz >= r.lowHz && r.mixedBelowHz <= r.highHz,
        "mixedBelowHz must lie within the range");
  }
}

namespace {

// 1 inside [lowHz, highHz], 0 beyond a third of an octave outside, a raised
// cosine in log-frequency between.
double rangeWeight(double hz, double lowHz, double highHz) {
  if (!(hz > 0.0)) return 0.0;
  double octaves = 0.0;
  if (hz < lowHz) octaves = std::log2(lowHz / hz);
  if (hz > highHz) octaves = std::log2(hz / highHz);
  if (octaves >= kRangeFadeOctaves) return 0.0;
  return 0.5 * (1.0 + std::cos(kPi * octaves / kRangeFadeOctaves));
}

SignalVector smoothed(const SignalVector& freqs, const SignalVector& db, double fraction) {
  return fraction > 0.0 ? smoothFractionalOctave(freqs, db, fraction) : db;
}

// Weights of the points within the range for a mean over log-frequency: each
// point stands for half the log-distance to each neighbour.
SignalVector rangeWeights(const SignalVector& freqs, double lowHz, double highHz) {
  SignalVector w(freqs.size(), 0.0);
  for (size_t i = 0; i < freqs.size(); ++i) {
    if (freqs[i] < lowHz || freqs[i] > highHz) continue;
    const double below = i > 0 ? std::log(freqs[i] / freqs[i - 1]) : 0.0;
    const double above = i + 1 < freqs.size() ? std::log(freqs[i + 1] / freqs[i]) : 0.0;
    w[i] = 0.5 * (below + above);
  }
  return w;
}

// The target at the measurement's points, moved so that it sits on the
// smoothed measurement on average over the range: the correction then shapes
// the response without lifting or dropping it as a whole.
SignalVector matchedTarget(const CorrectionRequest& r, const SignalVector& measured) {
  const SignalVector w = rangeWeights(r.freqs, r.lowHz, r.highHz);
  double sum = 0.0;
  double weight = 0.0;
  SignalVector t(r.freqs.size());
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = r.target.at(r.freqs[i]);
    sum += w[i] * (measured[i] - t[i]);
    weight += w[i];
  }
  if (weight <= 0.0)
    throw std::invalid_argument("range must hold some of the measured frequencies");
  const double offset = sum / weight;
  for (double& v : t) v += offset;
  return t;
}

// Natural-log gain of the correction on bins 0..n/2 of an n-point transform.
SignalVector correctionLogGain(const CorrectionRequest& r, const SignalVector& measured,
                               const SignalVector& target, uint32_t n) {
  SignalVector g(n / 2 + 1);
  for (size_t k = 0; k < g.size(); ++k) {
    const double hz = static_cast<double>(k) * r.sampleRate / n;
    const double w = rangeWeight(hz, r.lowHz, r.highHz);
    if (w == 0.0) continue;
    const double want = interpolateLog(r.freqs, target, hz) - interpolateLog(r.freqs, measured, hz);
    g[k] = w * std::clamp(want, -r.maxCutDb, r.maxBoostDb) * kLnPerDb;
  }
  return g;
}

// Fills the upper half of a spectrum from its lower half (a real signal);
// the Nyquist bin keeps only its real part.
void makeHermitian(ComplexVector& bins) {
  const size_t n = bins.size();
  bins[0] = bins[0].real();
  bins[n / 2] = bins[n / 2].real();
  for (size_t k = 1; k < n / 2; ++k) bins[n - k] = std::conj(bins[k]);
}

SignalVector realPart(ComplexVector bins, uint32_t count) {
  fft(bins, true);
  SignalVector out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = bins[i].real();
  return out;
}

// Raised-cosine fade over `length` samples: in at the start or out at the end.
void fadeIn(SignalVector& h, size_t length) {
  for (size_t i = 0; i < length && i < h.size(); ++i)
    h[i] *=
        0.5 * (1.0 - std::cos(kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(length)));
}
void fadeOut(SignalVector& h, size_t length) {
  const size_t n = h.size();
  for (size_t i = 0; i < length && i < n; ++i)
    h[n - 1 - i] *=
        0.5 * (1.0 - std::cos(kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(length)));
}

// Unwraps degrees along the grid into radians, from the first point on.
SignalVector unwrapRadians(const SignalVector& deg) {
  SignalVector out(deg.size());
  double turns = 0.0;
  for (size_t i = 0; i < deg.size(); ++i) {
    const double v = deg[i] * kPi / 180.0;
    if (i > 0) {
      const double step = v + turns - out[i - 1];
      turns -= kTwoPi * std::round(step / kTwoPi);
    }
    out[i] = v + turns;
  }
  return out;
}

// The measured excess phase (measured minus the minimum phase of the measured
// magnitude) as radians at each bin up to n/2, faded out above mixedBelowHz
// and below the range; in the analysis convention (negative exponent).
SignalVector excessPhase(const CorrectionRequest& r, uint32_t n) {
  SignalVector logGain(n / 2 + 1);
  for (size_t k = 0; k < logGain.size(); ++k) {
    const double hz = static_cast<double>(k) * r.sampleRate / n;
    logGain[k] = interpolateLog(r.freqs, r.magnitudeDb, std::max(hz, r.freqs[0])) * kLnPerDb;
  }
  // The imaginary part of the minimum-phase log spectrum is its phase,
  // already continuous.
  const ComplexVector logMin = minimumPhaseLog(logGain, n);

  SignalVector measured = unwrapRadians(r.phaseDeg);
  SignalVector excessOnGrid(r.freqs.size());
  const double hzPerBin = r.sampleRate / n;
  for (size_t i = 0; i < r.freqs.size(); ++i) {
    const double bin = r.freqs[i] / hzPerBin;
    const auto k = std::min<size_t>(n / 2 - 1, static_cast<size_t>(bin));
    const double frac = std::min(1.0, bin - static_cast<double>(k));
    const double minPhase = (1.0 - frac) * logMin[k].imag() + frac * logMin[k + 1].imag();
    excessOnGrid[i] = measured[i] - minPhase;
  }
  // A whole turn is no phase at all: the turn nearest to zero at the top
  // keeps the fade above it from sweeping through whole turns.
  const double top = interpolateLog(r.freqs, excessOnGrid, r.mixedBelowHz);
  const double turns = kTwoPi * std::round(top / kTwoPi);
  for (double& v : excessOnGrid) v -= turns;

  SignalVector out(n / 2 + 1, 0.0);
  for (size_t k = 1; k < out.size(); ++k) {
    const double hz = static_cast<double>(k) * hzPerBin;
    const double w = rangeWeight(hz, r.lowHz, r.mixedBelowHz);
    if (w > 0.0) out[k] = w * interpolateLog(r.freqs, excessOnGrid, hz);
  }
  return out;
}

// The largest gain of h at any frequency, in dB, from an oversampled transform.
double peakGainDb(const SignalVector& h) {
  const uint32_t n = nextPowerOf2(std::max<uint64_t>(65536, uint64_t{h.size()} * 4));
  ComplexVector bins(n);
  for (size_t i = 0; i < h.size(); ++i) bins[i] = h[i];
  fft(bins, false);
  double peak = 0.0;
  for (uint32_t k = 0; k <= n / 2; ++k) peak = std::max(peak, std::norm(bins[k]));
  return 10.0 * std::log10(std::max(peak, 1e-300));
}

// The gain that brings a peak gain to full scale, rounded down to 0.1 dB
// so that the one-decimal text form keeps it; 0 when nothing is boosted.
double preampFor(double peakDb) {
  if (peakDb <= 0.0) return 0.0;
  return -std::ceil(peakDb * 10.0 - 1e-9) / 10.0;
}

}  // namespace

double TargetCurve::at(double hz) const {
  if (kind == Kind::Points) return interpolateLog(freqs, db, hz);
  const double x = hz / bassHz;
  return tiltDbPerOctave * std::log2(hz / 1000.0) + bassDb / (1.0 + x * x);
}

TargetCurve houseTarget() {
  TargetCurve t;
  t.tiltDbPerOctave = kHouseTiltDbPerOctave;
  t.bassDb = kHouseBassDb;
  t.bassHz = kHouseBassHz;
  return t;
}

CorrectionResult designCorrection(const CorrectionRequest& r, const CancelToken* cancel) {
  validateCorrection(r);
  const auto look = [cancel] {
    if (cancel && cancel->cancelled()) throw Cancelled();
  };
  const SignalVector measured = smoothed(r.freqs, r.magnitudeDb, r.smoothing);
  CorrectionResult out;
  out.targetDb = matchedTarget(r, measured);
  // Eight times the filter: the cepstrum's time aliasing and the frequency
  // sampling's wrap-around both fall far below the filter's own accuracy.
  const uint32_t n = nextPowerOf2(std::max<uint64_t>(65536, uint64_t{r.taps} * 8));
  const SignalVector logGain = correctionLogGain(r, measured, out.targetDb, n);
  look();

  ComplexVector bins;
  if (r.phase == CorrectionPhase::Linear) {
    // Zero phase moved to the filter's centre: a delay of d multiplies bin k
    // by exp(+2 pi i k d / n) in the core transform.
    const double centre = (r.taps - 1) / 2.0;
    bins.assign(n, 0.0);
    for (size_t k = 0; k <= n / 2; ++k)
      bins[k] = std::polar(std::exp(logGain[k]), kTwoPi * static_cast<double>(k) * centre / n);
    makeHermitian(bins);
    out.fir = realPart(std::move(bins), r.taps);
    // Flat in the middle, tapered over an eighth at each end.
    fadeIn(out.fir, r.taps / 8);
    fadeOut(out.fir, r.taps / 8);
    out.delaySamples = (r.taps - 1) / 2;
  } else {
    // The minimum-phase spectrum, in the core transform's convention (the conjugate).
    const ComplexVector logMin = minimumPhaseLog(logGain, n);
    bins.assign(n, 0.0);
    for (size_t k = 0; k <= n / 2; ++k) bins[k] = std::exp(std::conj(logMin[k]));
    makeHermitian(bins);
    if (r.phase == CorrectionPhase::Mixed) {
      const auto delay = static_cast<uint32_t>(
          std::min<double>(r.taps / 4, std::round(kMixedPreRingSec * r.sampleRate)));
      const SignalVector excess = excessPhase(r, n);
      // Undoing the excess phase (negative exponent) is +excess in the core convention.
      for (size_t k = 0; k <= n / 2; ++k)
        bins[k] *= std::polar(1.0, excess[k] + kTwoPi * static_cast<double>(k) * delay / n);
      makeHermitian(bins);
      out.fir = realPart(std::move(bins), r.taps);
      fadeIn(out.fir, delay / 2);
      out.delaySamples = delay;
    } else {
      out.fir = realPart(std::move(bins), r.taps);
      out.delaySamples = 0;
    }
    // Tapered over its last quarter, where a minimum-phase filter has decayed.
    fadeOut(out.fir, r.taps / 4);
  }
  look();
  out.preampDb = preampFor(peakGainDb(out.fir));
  look();
  const ComplexVector h = dtft(out.fir, r.freqs, r.sampleRate);
  out.predictedDb.resize(r.freqs.size());
  for (size_t i = 0; i < h.size(); ++i)
    out.predictedDb[i] = r.magnitudeDb[i] + 20.0 * std::log10(std::max(std::abs(h[i]), 1e-20));
  return out;
}

double peqGainDb(const PeqFilter& f, double hz, double sampleRate) {
  const double a = std::pow(10.0, f.gainDb / 40.0);
  const double w0 = kTwoPi * f.freq / sampleRate;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * f.q);
  double b0, b1, b2, a0, a1, a2;
  if (f.type == PeqType::Peaking) {
    b0 = 1.0 + alpha * a;
    b1 = -2.0 * cw;
    b2 = 1.0 - alpha * a;
    a0 = 1.0 + alpha / a;
    a1 = -2.0 * cw;
    a2 = 1.0 - alpha / a;
  } else {
    const double s = 2.0 * std::sqrt(a) * alpha;
    const double sign = f.type == PeqType::LowShelf ? 1.0 : -1.0;
    b0 = a * ((a + 1.0) - sign * (a - 1.0) * cw + s);
    b1 = sign * 2.0 * a * ((a - 1.0) - sign * (a + 1.0) * cw);
    b2 = a * ((a + 1.0) - sign * (a - 1.0) * cw - s);
    a0 = (a + 1.0) + sign * (a - 1.0) * cw + s;
    a1 = -sign * 2.0 * ((a - 1.0) + sign * (a + 1.0) * cw);
    a2 = (a + 1.0) + sign * (a - 1.0) * cw - s;
  }
  const std::complex<double> z = std::polar(1.0, -kTwoPi * hz / sampleRate);
  const std::complex<double> num = b0 + b1 * z + b2 * z * z;
  const std::complex<double> den = a0 + a1 * z + a2 * z * z;
  return 20.0 * std::log10(std::abs(num) / std::abs(den));
}

namespace {

// Parameters of one filter as the fit moves them: log-frequency, gain, log-Q.
struct Params {
  PeqType type;
  double logF, gain, logQ;
  PeqFilter filter() const { return {type, std::exp(logF), gain, std::exp(logQ)}; }
};

struct PeqFit {
  const PeqRequest& request;
  const CancelToken* cancel;
  SignalVector freqs;  // the points fitted: within the range
  SignalVector error;  // smoothed measurement minus target there, dB
  SignalVector weight;

  void clamp(Params& p) const {
    const CorrectionRequest& b = request.base;
    p.logF = std::clamp(p.logF, std::log(b.lowHz), std::log(b.highHz));
    p.gain = std::clamp(p.gain, -b.maxCutDb, b.maxBoostDb);
    p.logQ = std::clamp(p.logQ, std::log(request.minQ), std::log(request.maxQ));
  }
  // Weighted residual after the filters, dB, at each fitted point.
  SignalVector residual(const std::vector<Params>& ps) const {
    SignalVector r = error;
    for (const Params& p : ps) {
      const PeqFilter f = p.filter();
      for (size_t i = 0; i < r.size(); ++i) r[i] += peqGainDb(f, freqs[i], request.base.sampleRate);
    }
    return r;
  }
  double cost(const std::vector<Params>& ps) const {
    const SignalVector r = residual(ps);
    double sum = 0.0;
    for (size_t i = 0; i < r.size(); ++i) sum += weight[i] * r[i] * r[i];
    return sum;
  }

  // Levenberg-Marquardt over the parameters of filters [from, ps.size()),
  // the others held; parameters kept within their bounds after each step.
  void refine(std::vector<Params>& ps, size_t from, int iterations) const {
    const size_t m = 3 * (ps.size() - from);
    if (m == 0) return;
    double lambda = 1e-2;
    double current = cost(ps);
    for (int it = 0; it < iterations; ++it) {
      if (cancel && cancel->cancelled()) throw Cancelled();
      const SignalVector r = residual(ps);
      // Jacobian by forward differences of each parameter.
      std::vector<SignalVector> jac(m);
      for (size_t j = 0; j < m; ++j) {
        std::vector<Params> moved = ps;
        Params& p = moved[from + j / 3];
        const double step = 1e-4;
        double* v = j % 3 == 0 ? &p.logF : j % 3 == 1 ? &p.gain : &p.logQ;
        *v += step;
        const SignalVector r2 = residual(moved);
        jac[j].resize(r.size());
        for (size_t i = 0; i < r.size(); ++i) jac[j][i] = (r2[i] - r[i]) / step;
      }
      std::vector<double> jtj(m * m, 0.0);
      std::vector<double> jtr(m, 0.0);
      for (size_t a = 0; a < m; ++a) {
        for (size_t i = 0; i < r.size(); ++i) jtr[a] += weight[i] * jac[a][i] * r[i];
        for (size_t b = a; b < m; ++b) {
          double s = 0.0;
          for (size_t i = 0; i < r.size(); ++i) s += weight[i] * jac[a][i] * jac[b][i];
          jtj[a * m + b] = jtj[b * m + a] = s;
        }
      }
      bool improved = false;
      for (int tries = 0; tries < 8 && !improved; ++tries) {
        // (J'J + lambda diag(J'J)) delta = -J'r, by Gaussian elimination.
        std::vector<double> a = jtj;
        std::vector<double> rhs(m);
        for (size_t k = 0; k < m; ++k) {
          a[k * m + k] += lambda * std::max(jtj[k * m + k], 1e-9);
          rhs[k] = -jtr[k];
        }
        for (size_t k = 0; k < m; ++k) {
          size_t pivot = k;
          for (size_t i = k + 1; i < m; ++i)
            if (std::abs(a[i * m + k]) > std::abs(a[pivot * m + k])) pivot = i;
          if (pivot != k) {
            for (size_t c = 0; c < m; ++c) std::swap(a[k * m + c], a[pivot * m + c]);
            std::swap(rhs[k], rhs[pivot]);
          }
          const double d = a[k * m + k];
          if (std::abs(d) < 1e-300) continue;
          for (size_t i = k + 1; i < m; ++i) {
            const double f = a[i * m + k] / d;
            for (size_t c = k; c < m; ++c) a[i * m + c] -= f * a[k * m + c];
            rhs[i] -= f * rhs[k];
          }
        }
        std::vector<double> delta(m, 0.0);
        for (size_t k = m; k-- > 0;) {
          double s = rhs[k];
          for (size_t c = k + 1; c < m; ++c) s -= a[k * m + c] * delta[c];
          delta[k] = std::abs(a[k * m + k]) < 1e-300 ? 0.0 : s / a[k * m + k];
        }
        std::vector<Params> trial = ps;
        for (size_t j = 0; j < m; ++j) {
          Params& p = trial[from + j / 3];
          (j % 3 == 0 ? p.logF : j % 3 == 1 ? p.gain : p.logQ) += delta[j];
        }
        for (size_t k = from; k < trial.size(); ++k) clamp(trial[k]);
        const double c = cost(trial);
        if (c < current) {
          ps = std::move(trial);
          current = c;
          lambda = std::max(lambda / 3.0, 1e-7);
          improved = true;
        } else {
          lambda *= 4.0;
        }
      }
      if (!improved) break;
    }
  }
};

}  // namespace

void validateFit(const PeqRequest& q) {
  validateCorrection(q.base);
  checkLimit("maxFilters", q.maxFilters);
  checkLimit("q", q.minQ, "qRange[0]");
  checkLimit("q", q.maxQ, "qRange[1]");
  require(q.minQ <= q.maxQ, "qRange must be [minQ, maxQ] with minQ <= maxQ");
}

PeqResult fitParametricEq(const PeqRequest& q, const CancelToken* cancel) {
  const CorrectionRequest& b = q.base;
  validateFit(q);
  const SignalVector measured = smoothed(b.freqs, b.magnitudeDb, b.smoothing);
  PeqResult out;
  out.targetDb = matchedTarget(b, measured);

  // Fitted on an even 1/24-octave grid over the range, so dense stretches of
  // the measurement's grid do not outweigh the rest.
  PeqFit fit{q, cancel, {}, {}, {}};
  const double octaves = std::log2(b.highHz / b.lowHz);
  const auto points = static_cast<size_t>(std::ceil(octaves * 24.0)) + 1;
  for (size_t i = 0; i < points; ++i) {
    const double hz =
        b.lowHz * std::exp2(octaves * static_cast<double>(i) / static_cast<double>(points - 1));
    fit.freqs.push_back(hz);
    fit.error.push_back(interpolateLog(b.freqs, measured, hz) -
                        interpolateLog(b.freqs, out.targetDb, hz));
    fit.weight.push_back(1.0);
  }

  // Greedy: each new filter goes where the residual is largest, as a peak,
  // or as a shelf at that end of the range, whichever leaves the least; then
  // all filters are refined together.
  std::vector<Params> ps;
  for (uint32_t count = 0; count < q.maxFilters; ++count) {
    const SignalVector r = fit.residual(ps);
    size_t at = 0;
    for (size_t i = 0; i < r.size(); ++i)
      if (std::abs(r[i]) > std::abs(r[at])) at = i;
    if (std::abs(r[at]) < 0.05) break;
    // Width where the residual falls to half of its peak, for a first Q.
    size_t lo = at;
    size_t hi = at;
    while (lo > 0 && std::abs(r[lo - 1]) > 0.5 * std::abs(r[at]) && r[lo - 1] * r[at] > 0) --lo;
    while (hi + 1 < r.size() && std::abs(r[hi + 1]) > 0.5 * std::abs(r[at]) &&
           r[hi + 1] * r[at] > 0)
      ++hi;
    const double bw = std::max(1.0 / 24.0, std::log2(fit.freqs[hi] / fit.freqs[lo]));
    const double q0 = std::sqrt(std::exp2(bw)) / (std::exp2(bw) - 1.0);
    std::vector<Params> best;
    double bestCost = std::numeric_limits<double>::infinity();
    const Params candidates[] = {
        {PeqType::Peaking, std::log(fit.freqs[at]), -r[at], std::log(q0)},
        {PeqType::LowShelf, std::log(fit.freqs[hi]), -r[at], std::log(0.7)},
        {PeqType::HighShelf, std::log(fit.freqs[lo]), -r[at], std::log(0.7)},
    };
    for (const Params& c : candidates) {
      std::vector<Params> trial = ps;
      trial.push_back(c);
      fit.clamp(trial.back());
      fit.refine(trial, trial.size() - 1, 30);
      const double cost = fit.cost(trial);
      if (cost < bestCost) {
        bestCost = cost;
        best = std::move(trial);
      }
    }
    if (!(bestCost < fit.cost(ps) * 0.999)) break;
    ps = std::move(best);
    fit.refine(ps, 0, 20);
  }
  fit.refine(ps, 0, 60);
  // Strongest first, as people read an equaliser's list.
  std::sort(ps.begin(), ps.end(),
            [](const Params& x, const Params& y) { return std::abs(x.gain) > std::abs(y.gain); });
  // Rounded as the text form writes them (four digits of frequency, 0.1 dB,
  // two decimals of Q), so the preamp and the prediction hold for the text.
  for (const Params& p : ps) {
    PeqFilter f = p.filter();
    const double scale = std::pow(10.0, 3.0 - std::floor(std::log10(f.freq)));
    f.freq = std::round(f.freq * scale) / scale;
    f.gainDb = std::round(f.gainDb * 10.0) / 10.0;
    f.q = std::round(f.q * 100.0) / 100.0;
    // A filter that rounds to no gain does nothing but take a slot.
    if (f.gainDb != 0.0) out.filters.push_back(f);
  }

  // Peak gain of the whole chain on a fine grid up to Nyquist, and at each
  // filter's own frequency, where a narrow peak lies between grid points.
  double peak = -std::numeric_limits<double>::infinity();
  const auto chainAt = [&](double hz) {
    double g = 0.0;
    for (const PeqFilter& f : out.filters) g += peqGainDb(f, hz, b.sampleRate);
    peak = std::max(peak, g);
  };
  for (double hz = 5.0; hz < b.sampleRate / 2.0; hz *= std::exp2(1.0 / 96.0)) chainAt(hz);
  for (const PeqFilter& f : out.filters) chainAt(f.freq);
  out.preampDb = preampFor(peak);
  out.predictedDb = b.magnitudeDb;
  for (size_t i = 0; i < b.freqs.size(); ++i)
    for (const PeqFilter& f : out.filters)
      out.predictedDb[i] += peqGainDb(f, b.freqs[i], b.sampleRate);
  return out;
}

SignalVector averageResponses(const std::vector<SignalVector>& freqs,
                              const std::vector<SignalVector>& magnitudeDb, bool power) {
  require(!freqs.empty() && freqs.size() == magnitudeDb.size(),
          "responses must hold at least one response");
  for (size_t j = 0; j < freqs.size(); ++j) {
    const std::string at = "responses[" + std::to_string(j) + "].";
    checkResponse(freqs[j], magnitudeDb[j], at + "freqs", at + "magnitudeDb");
  }
  const SignalVector& grid = freqs[0];
  SignalVector out(grid.size(), 0.0);
  for (size_t i = 0; i < grid.size(); ++i) {
    double sum = 0.0;
    for (size_t j = 0; j < freqs.size(); ++j) {
      const double db =
          j == 0 ? magnitudeDb[0][i] : interpolateLog(freqs[j], magnitudeDb[j], grid[i]);
      sum += power ? std::pow(10.0, db / 10.0) : db;
    }
    const double mean = sum / static_cast<double>(freqs.size());
    out[i] = power ? 10.0 * std::log10(mean) : mean;
  }
  return out;
}

}  // namespace quorvex
