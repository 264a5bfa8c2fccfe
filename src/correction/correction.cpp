#include "correction/correction.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/constants.h"
#include "common/limits.h"
#include "dsp/convolve.h"
#include "dsp/crossover.h"
#include "dsp/fft.h"
#include "dsp/real_fft.h"
#include "dsp/response.h"
#include "dsp/spectrum.h"

namespace quorvex {
namespace {

constexpr double kLnPerDb = 0.11512925464970229;  // ln(10) / 20: natural-log gain of 1 dB
// The filter is measured on a transform this many times its length (at
// least kMeasuredPoints): between such bins its response cannot move far.
constexpr uint32_t kMeasureOversampling = 16;
constexpr uint32_t kMeasuredPoints = 1u << 17;
// How far the filter may stray from the correction times the crossover's half.
constexpr double kCrossoverSlackDb = 0.1;
// Limits are held to this (dB) once the design has pulled its gain back.
constexpr double kLimitSlackDb = 0.05;
constexpr int kLimitRounds = 6;
// Beyond the range's fade the filter stays within this of 0 dB, up to this
// share of the sample rate.
constexpr double kOutsideDb = 0.5;
constexpr double kOutsideUpTo = 0.45;
// Mixed phase: the pre-delay is as long as undoing the excess phase rings
// before its peak (down to kMixedRingDb), this much more, at most a quarter
// of the filter; it falls back to minimum phase when
// it would leave more than this (dB rms) above what minimum phase leaves.
constexpr double kMixedMarginSec = 0.005;
constexpr double kMixedRingDb = -80.0;
constexpr double kMixedWorseDb = 0.1;
// The parametric fit tries a peak at this many of the largest needs (a
// sixth of an octave apart) for each new filter.
constexpr size_t kPeakCandidates = 6;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

void require(bool ok, const char* text) {
  if (!ok) throw std::invalid_argument(text);
}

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

double toDb(double power) { return 10.0 * std::log10(std::max(power, 1e-300)); }

// What the design reads: each seat's level on a grid (smoothed), their mean
// power, and for mixed phase the seats' windowed responses averaged.
struct Seats {
  SignalVector freqs;
  std::vector<SignalVector> levels;
  SignalVector mean;
  // Unsmoothed, as a residual reads them (it smooths by its own fraction).
  std::vector<SignalVector> rawLevels;
  SignalVector rawMean;
  ComplexVector complexMean;  // with measurements only
  SignalVector phaseDeg;      // points: the phase given
};

// One seat's windowed response `h` added to the seats' mean power, smoothed
// (`mean`, its curve into `levels`) and not (`rawMean`, `rawLevels`);
// meanDb() then turns the means to dB.
void addSeat(const CorrectionRequest& r, const SignalVector& freqs, const ComplexVector& h,
             SignalVector& mean, SignalVector& rawMean, std::vector<SignalVector>& levels,
             std::vector<SignalVector>& rawLevels) {
  const double seats = static_cast<double>(r.measurements.size());
  SignalVector db(h.size());
  for (size_t i = 0; i < h.size(); ++i) db[i] = toDb(std::norm(h[i]));
  levels.push_back(smoothBySpec(freqs, db, r.smoothing));
  for (size_t i = 0; i < db.size(); ++i) {
    mean[i] += std::pow(10.0, levels.back()[i] / 10.0) / seats;
    rawMean[i] += std::pow(10.0, db[i] / 10.0) / seats;
  }
  rawLevels.push_back(std::move(db));
}

void meanDb(SignalVector& mean, SignalVector& rawMean) {
  for (double& v : mean) v = toDb(v);
  for (double& v : rawMean) v = toDb(v);
}

Seats readSeats(const CorrectionRequest& r) {
  Seats s;
  if (r.measurements.empty()) {
    s.freqs = r.freqs;
    s.levels.push_back(smoothBySpec(r.freqs, r.magnitudeDb, r.smoothing));
    s.mean = s.levels.front();
    s.rawLevels.push_back(r.magnitudeDb);
    s.rawMean = r.magnitudeDb;
    s.phaseDeg = r.phaseDeg;
    return s;
  }
  s.freqs = designGrid(r.sampleRate);
  s.mean.assign(s.freqs.size(), 0.0);
  s.rawMean.assign(s.freqs.size(), 0.0);
  s.complexMean.assign(s.freqs.size(), 0.0);
  const double seats = static_cast<double>(r.measurements.size());
  for (const SeatMeasurement& m : r.measurements) {
    const ComplexVector h = windowedResponse(m, s.freqs, r.window);
    for (size_t i = 0; i < h.size(); ++i) s.complexMean[i] += h[i] / seats;
    addSeat(r, s.freqs, h, s.mean, s.rawMean, s.levels, s.rawLevels);
  }
  meanDb(s.mean, s.rawMean);
  return s;
}

// The target at `freqs`, moved so that it sits on `measured` on average over
// the range: the correction then shapes the response without lifting or
// dropping it as a whole.
SignalVector matchedTarget(const CorrectionRequest& r, const SignalVector& freqs,
                           const SignalVector& measured) {
  const SignalVector w = rangeWeights(freqs, r.lowHz, r.highHz);
  double sum = 0.0;
  double weight = 0.0;
  SignalVector t(freqs.size());
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = r.target.at(freqs[i]);
    sum += w[i] * (measured[i] - t[i]);
    weight += w[i];
  }
  if (weight <= 0.0)
    throw std::invalid_argument("range must hold some of the measured frequencies");
  const double offset = sum / weight;
  for (double& v : t) v += offset;
  return t;
}

// The highest level within +-octaves of each point: a dip narrower than that
// is filled in.
SignalVector upperEnvelope(const SignalVector& freqs, const SignalVector& db, double octaves) {
  SignalVector out(db.size());
  const double half = std::exp2(octaves);
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    while (freqs[lo] < freqs[i] / half) ++lo;
    while (hi + 1 < freqs.size() && freqs[hi + 1] <= freqs[i] * half) ++hi;
    out[i] = *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(lo),
                               db.begin() + static_cast<std::ptrdiff_t>(hi + 1));
  }
  return out;
}

// The gain the correction aims at, dB, at the seats' grid: the target less
// the seats' mean, its boosts no more than every seat needs with its narrow
// dips filled in, within the limits, faded outside the range.
SignalVector desiredGain(const CorrectionRequest& r, const Seats& s, const SignalVector& target) {
  // The level a boost answers at each seat: the level itself, or, in a dip
  // more than kDipDepthDb below the highest level about it, that level less
  // kDipDepthDb.
  std::vector<SignalVector> envelopes;
  for (const SignalVector& level : s.levels) {
    SignalVector e = upperEnvelope(s.freqs, level, kDipOctaves);
    for (size_t i = 0; i < e.size(); ++i) e[i] = std::max(level[i], e[i] - kDipDepthDb);
    envelopes.push_back(std::move(e));
  }
  SignalVector g(s.freqs.size());
  for (size_t i = 0; i < g.size(); ++i) {
    double want = target[i] - s.mean[i];
    if (want > 0.0) {
      for (const SignalVector& e : envelopes) want = std::min(want, target[i] - e[i]);
      want = std::max(0.0, want);
    }
    g[i] = rangeWeight(s.freqs[i], r.lowHz, r.highHz) * std::clamp(want, -r.maxCutDb, r.maxBoostDb);
  }
  return g;
}

// Natural-log gain on bins 0..n/2 of an n-point transform from a gain in dB
// on `freqs` (flat beyond its ends), times `fade` at each bin.
SignalVector binLogGain(const SignalVector& freqs, const SignalVector& gainDb, double sampleRate,
                        uint32_t n) {
  SignalVector g(n / 2 + 1);
  for (size_t k = 0; k < g.size(); ++k) {
    const double hz = static_cast<double>(k) * sampleRate / n;
    g[k] = hz <= 0.0 ? gainDb.front() * kLnPerDb : interpolateLog(freqs, gainDb, hz) * kLnPerDb;
  }
  return g;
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

// Unwraps radians along a grid, from the first point on.
SignalVector unwrap(SignalVector v) {
  double turns = 0.0;
  double before = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double raw = v[i];
    if (i > 0) {
      const double step = raw + turns - before;
      turns -= kTwoPi * std::round(step / kTwoPi);
    }
    v[i] = raw + turns;
    before = v[i];
  }
  return v;
}

// The excess phase of the seats (their windowed responses averaged, or the
// phase given) as radians on their grid: the measured phase less the
// minimum phase of its magnitude, in the analysis convention.
SignalVector excessPhase(const CorrectionRequest& r, const Seats& s, uint32_t n) {
  SignalVector measuredDb(s.freqs.size());
  SignalVector measured(s.freqs.size());
  for (size_t i = 0; i < s.freqs.size(); ++i) {
    if (s.complexMean.empty()) {
      measuredDb[i] = s.mean[i];
      measured[i] = s.phaseDeg[i] * kPi / 180.0;
    } else {
      measuredDb[i] = toDb(std::norm(s.complexMean[i]));
      measured[i] = std::arg(s.complexMean[i]);
    }
  }
  measured = unwrap(measured);
  SignalVector logGain(n / 2 + 1);
  for (size_t k = 0; k < logGain.size(); ++k) {
    const double hz = static_cast<double>(k) * r.sampleRate / n;
    logGain[k] = interpolateLog(s.freqs, measuredDb, std::max(hz, s.freqs.front())) * kLnPerDb;
  }
  const ComplexVector logMin = minimumPhaseLog(logGain, n);
  SignalVector excess(s.freqs.size());
  const double hzPerBin = r.sampleRate / n;
  for (size_t i = 0; i < s.freqs.size(); ++i) {
    const double bin = s.freqs[i] / hzPerBin;
    const auto k = std::min<size_t>(n / 2 - 1, static_cast<size_t>(bin));
    const double frac = std::min(1.0, bin - static_cast<double>(k));
    excess[i] = measured[i] - ((1.0 - frac) * logMin[k].imag() + frac * logMin[k + 1].imag());
  }
  // A whole turn is no phase at all: the turn nearest to zero at the top
  // keeps the fade above it from sweeping through whole turns.
  const double top = interpolateLog(s.freqs, excess, r.mixedBelowHz);
  const double turns = kTwoPi * std::round(top / kTwoPi);
  for (double& v : excess) v -= turns;
  return excess;
}

// The FIR from natural-log gains on bins (and, for mixed phase, the excess
// phase to undo on the seats' grid), with where its main peak is meant to be.
struct Fir {
  SignalVector taps;
  uint32_t delay = 0;
};

Fir firFrom(const CorrectionRequest& r, CorrectionPhase phase, const SignalVector& logGain,
            uint32_t n, const Seats& s, const SignalVector& excess) {
  Fir f;
  ComplexVector bins(n / 2 + 1);
  if (phase == CorrectionPhase::Linear) {
    // Zero phase moved to the filter's centre.
    const double centre = (r.taps - 1) / 2.0;
    for (size_t k = 0; k < bins.size(); ++k)
      bins[k] = std::polar(std::exp(logGain[k]), -kTwoPi * static_cast<double>(k) * centre / n);
    f.taps = inverseRealFft(std::move(bins));
    f.taps.resize(r.taps);
    // Flat in the middle, tapered over an eighth at each end.
    fadeIn(f.taps, r.taps / 8);
    fadeOut(f.taps, r.taps / 8);
    f.delay = (r.taps - 1) / 2;
    return f;
  }
  const ComplexVector logMin = minimumPhaseLog(logGain, n);
  for (size_t k = 0; k < bins.size(); ++k) bins[k] = std::exp(logMin[k]);
  if (phase == CorrectionPhase::Mixed) {
    const double hzPerBin = r.sampleRate / n;
    // The excess phase to undo (faded out above mixedBelowHz and below the
    // range) at the bins, and the pre-delay its group delay asks for.
    SignalVector undo(bins.size(), 0.0);
    for (size_t k = 1; k < bins.size(); ++k) {
      const double hz = static_cast<double>(k) * hzPerBin;
      const double w = rangeWeight(hz, r.lowHz, r.mixedBelowHz);
      if (w > 0.0) undo[k] = w * interpolateLog(s.freqs, excess, hz);
    }
    // How far the undoing rings before its main peak: the all-pass alone,
    // read back from the end of its circular response to its last sample
    // above kMixedRingDb.
    size_t lead = 0;
    {
      ComplexVector pass(bins.size());
      for (size_t k = 0; k < pass.size(); ++k) pass[k] = std::polar(1.0, -undo[k]);
      const SignalVector a = inverseRealFft(std::move(pass));
      double peak = 0.0;
      for (double v : a) peak = std::max(peak, std::abs(v));
      const double floor = peak * std::pow(10.0, kMixedRingDb / 20.0);
      for (size_t t = n / 2; t < n; ++t) {
        if (std::abs(a[t]) > floor) {
          lead = n - t;
          break;
        }
      }
    }
    const auto delay = static_cast<uint32_t>(std::min<double>(
        r.taps / 4, static_cast<double>(lead) + std::ceil(kMixedMarginSec * r.sampleRate)));
    for (size_t k = 0; k < bins.size(); ++k)
      bins[k] *= std::polar(1.0, -undo[k] - kTwoPi * static_cast<double>(k) * delay / n);
    f.taps = inverseRealFft(std::move(bins));
    f.taps.resize(r.taps);
    // Faded in over the margin, before anything the undoing rings with.
    fadeIn(f.taps, std::min<size_t>(delay, static_cast<size_t>(kMixedMarginSec * r.sampleRate)));
    f.delay = delay;
  } else {
    f.taps = inverseRealFft(std::move(bins));
    f.taps.resize(r.taps);
  }
  // Tapered over its last quarter, where a minimum-phase filter has decayed.
  fadeOut(f.taps, r.taps / 4);
  return f;
}

// The filter's gain in dB on bins 0..n/2 of an n-point transform.
SignalVector gainOnBins(const SignalVector& taps, uint32_t n) {
  ComplexVector h(n / 2 + 1);
  realFftPadded(taps.data(), taps.size(), n, h.data());
  SignalVector db(h.size());
  for (size_t k = 0; k < h.size(); ++k) db[k] = toDb(std::norm(h[k]));
  return db;
}

// How far the filter passes its limits at each bin (dB, 0 where it keeps
// them): above the boost or below the cut within the range, away from 0 dB
// beyond the range's fade.
SignalVector overLimits(const CorrectionRequest& r, const SignalVector& db, uint32_t n) {
  SignalVector over(db.size(), 0.0);
  for (size_t k = 1; k < db.size(); ++k) {
    const double hz = static_cast<double>(k) * r.sampleRate / n;
    // Near Nyquist a filter may not reach 0 dB (a linear-phase filter of
    // even length has a zero there), and nothing is played there.
    if (hz > kOutsideUpTo * r.sampleRate) break;
    const double w = rangeWeight(hz, r.lowHz, r.highHz);
    if (w <= 0.0) {
      if (std::abs(db[k]) > kOutsideDb)
        over[k] = db[k] > 0.0 ? db[k] - kOutsideDb : db[k] + kOutsideDb;
      continue;
    }
    if (db[k] > r.maxBoostDb * w + kOutsideDb * (1.0 - w)) over[k] = db[k] - r.maxBoostDb * w;
    if (db[k] < -r.maxCutDb * w - kOutsideDb * (1.0 - w)) over[k] = db[k] + r.maxCutDb * w;
  }
  return over;
}

double worst(const SignalVector& over) {
  double w = 0.0;
  for (double v : over) w = std::max(w, std::abs(v));
  return w;
}

// The largest magnitude of the filter's response to a unit sine switched
// on at its first tap, over every instant: max over t of |sum_{m <= t}
// h[m] e^(-i w m)|, the partial sums run tap by tap, at 48 points an octave
// and at the frequencies of the steady response's largest bins (where a
// strong resonance rings up).
double switchedOnPeak(const SignalVector& taps, const SignalVector& binDb, uint32_t n,
                      double sampleRate) {
  SignalVector freqs;
  for (double hz = 10.0; hz < 0.5 * sampleRate; hz *= std::exp2(1.0 / 48.0)) freqs.push_back(hz);
  std::vector<size_t> order(binDb.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  const size_t keep = std::min<size_t>(16, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](size_t x, size_t y) { return binDb[x] > binDb[y]; });
  for (size_t j = 0; j < keep; ++j)
    freqs.push_back(static_cast<double>(order[j]) * sampleRate / static_cast<double>(n));
  double peak = 0.0;
  for (double hz : freqs) {
    const double theta = -kTwoPi * hz / sampleRate;
    const std::complex<double> step = std::polar(1.0, theta);
    std::complex<double> z = 1.0;
    std::complex<double> sum = 0.0;
    for (size_t m = 0; m < taps.size(); ++m) {
      if ((m & 255) == 0) z = std::polar(1.0, theta * static_cast<double>(m));
      sum += taps[m] * z;
      z *= step;
      peak = std::max(peak, std::norm(sum));
    }
  }
  return std::sqrt(peak);
}

// The peak gain of the steady response, refined between bins on the exact
// DTFT about the largest bins.
double steadyPeak(const SignalVector& taps, const SignalVector& db, uint32_t n, double sampleRate) {
  std::vector<size_t> best;
  for (size_t k = 0; k < db.size(); ++k) {
    best.push_back(k);
    std::sort(best.begin(), best.end(), [&](size_t a, size_t b) { return db[a] > db[b]; });
    if (best.size() > 4) best.pop_back();
  }
  double peak = 0.0;
  const double hzPerBin = sampleRate / n;
  for (size_t k : best) {
    double lo = (static_cast<double>(k) - 1.0) * hzPerBin;
    double hi = (static_cast<double>(k) + 1.0) * hzPerBin;
    lo = std::max(lo, 0.0);
    const auto at = [&](double hz) { return std::abs(dtft(taps, {hz}, sampleRate)[0]); };
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int i = 0; i < 30; ++i) {
      const double m1 = hi - golden * (hi - lo);
      const double m2 = lo + golden * (hi - lo);
      if (at(m1) < at(m2))
        lo = m1;
      else
        hi = m2;
    }
    peak = std::max({peak, at(0.5 * (lo + hi)), std::pow(10.0, db[k] / 20.0)});
  }
  return peak;
}

// The gain that brings a peak to full scale, rounded down to 0.1 dB so that
// the one-decimal text form keeps it; 0 when nothing is lifted.
double preampFor(double peakDb) {
  if (peakDb <= 0.0) return 0.0;
  return -std::ceil(peakDb * 10.0 - 1e-9) / 10.0;
}

// A level's rms deviation from the target within the range, both at 1/6
// octave, the mean taken out.
// And its largest, through `largest` where given.
// With a crossover's half in the filter, the range stops 12/slope of an
// octave beyond the crossover (the half about 14 dB down): beyond, the
// target is the crossover's slope, not the room.
double residualOf(const CorrectionRequest& r, const SignalVector& freqs, const SignalVector& db,
                  const SignalVector& target, double* largest = nullptr) {
  const SignalVector s = smoothBySpec(freqs, db, SmoothingSpec{false, kResidualSmoothing});
  double low = r.lowHz, high = r.highHz;
  const double reach = std::exp2(12.0 / r.crossover.slopeDbPerOctave);
  if (r.crossover.kind == CrossoverHalf::Kind::HighPass)
    low = std::min(std::max(low, r.crossover.hz / reach), high / 1.25);
  if (r.crossover.kind == CrossoverHalf::Kind::LowPass)
    high = std::max(std::min(high, r.crossover.hz * reach), low * 1.25);
  const SignalVector w = rangeWeights(freqs, low, high);
  double sum = 0.0, weight = 0.0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    sum += w[i] * (s[i] - target[i]);
    weight += w[i];
  }
  const double mean = weight > 0.0 ? sum / weight : 0.0;
  double sq = 0.0;
  double most = 0.0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    sq += w[i] * (s[i] - target[i] - mean) * (s[i] - target[i] - mean);
    if (w[i] > 0.0) most = std::max(most, std::abs(s[i] - target[i] - mean));
  }
  if (largest) *largest = most;
  return weight > 0.0 ? std::sqrt(sq / weight) : 0.0;
}

// What the seats would give with `taps` in the loop (delayed by `delay`),
// read as the design reads them.
struct Prediction {
  SignalVector mean;
  std::vector<SignalVector> seats;
  // Unsmoothed: what the residuals are read from.
  SignalVector rawMean;
  std::vector<SignalVector> rawSeats;
};
Prediction predict(const CorrectionRequest& r, const Seats& s, const SignalVector& taps,
                   double delay, const SignalVector& filterDbAtGrid) {
  Prediction p;
  if (r.measurements.empty()) {
    // The response given, with the filter's own gain at each of its points.
    p.mean.resize(s.freqs.size());
    const ComplexVector h =
        filterDbAtGrid.empty() ? firResponse(taps, s.freqs, r.sampleRate) : ComplexVector();
    for (size_t i = 0; i < p.mean.size(); ++i)
      p.mean[i] =
          r.magnitudeDb[i] + (filterDbAtGrid.empty() ? toDb(std::norm(h[i])) : filterDbAtGrid[i]);
    p.rawMean = p.mean;
    p.mean = smoothBySpec(s.freqs, p.mean, r.smoothing);
    p.seats.push_back(p.mean);
    p.rawSeats.push_back(p.rawMean);
    return p;
  }
  p.mean.assign(s.freqs.size(), 0.0);
  p.rawMean.assign(s.freqs.size(), 0.0);
  for (const SeatMeasurement& m : r.measurements) {
    SeatMeasurement corrected{convolveReal(m.ir, taps), m.sampleRate, m.latency + delay};
    addSeat(r, s.freqs, windowedResponse(corrected, s.freqs, r.window), p.mean, p.rawMean, p.seats,
            p.rawSeats);
  }
  meanDb(p.mean, p.rawMean);
  return p;
}

struct Design {
  Fir fir;
  SignalVector binDb;  // its measured gain
  Prediction prediction;
  double residual = 0.0;
};

// One design in a phase mode: the filter from the gain aimed at, measured,
// its gain pulled back where it passes the limits, and its prediction.
Design design(const CorrectionRequest& r, CorrectionPhase phase, const Seats& s,
              const SignalVector& gainDb, const SignalVector& target, const SignalVector& excess,
              uint32_t n, uint32_t measured, const CancelToken* cancel) {
  const auto look = [cancel] {
    if (cancel && cancel->cancelled()) throw Cancelled();
  };
  SignalVector logGain = binLogGain(s.freqs, gainDb, r.sampleRate, n);
  Design d;
  for (int round = 0;; ++round) {
    look();
    d.fir = firFrom(r, phase, logGain, n, s, excess);
    d.binDb = gainOnBins(d.fir.taps, measured);
    const SignalVector over = overLimits(r, d.binDb, measured);
    if (worst(over) <= kLimitSlackDb || round == kLimitRounds) break;
    // Pull the aimed gain back by what the filter passes its limits by.
    const double ratio = static_cast<double>(measured) / n;
    for (size_t k = 0; k < logGain.size(); ++k) {
      const auto j = std::min(over.size() - 1,
                              static_cast<size_t>(std::lround(static_cast<double>(k) * ratio)));
      double o = 0.0;
      for (size_t i = j > 8 ? j - 8 : 0; i < std::min(over.size(), j + 9); ++i)
        if (std::abs(over[i]) > std::abs(o)) o = over[i];
      logGain[k] -= 1.25 * o * kLnPerDb;
    }
  }
  look();
  d.prediction = predict(r, s, d.fir.taps, d.fir.delay, {});
  d.residual = residualOf(r, s.freqs, d.prediction.rawMean, target);
  return d;
}

// The crossover's half laid into the chosen filter (its length kept, the
// end faded as the design's own is), into the target, and the prediction
// made again through it. Returns the largest distance (dB) of the filter
// from the correction times the half, where the half is within 40 dB of
// its passband (a filter too short for the half's own decay), and where.
std::pair<double, double> addCrossover(const CorrectionRequest& r, uint32_t n, uint32_t measured,
                                       Design& d, SignalVector& target, const Seats& s) {
  const bool high = r.crossover.kind == CrossoverHalf::Kind::HighPass;
  const SignalVector half =
      linkwitzRileyImpulse(r.crossover.hz, r.crossover.slopeDbPerOctave, high, r.sampleRate, n);
  SignalVector taps = convolveReal(d.fir.taps, half);
  taps.resize(r.taps);
  fadeOut(taps, r.taps / 16);
  d.fir.taps = std::move(taps);
  const SignalVector before = std::move(d.binDb);
  d.binDb = gainOnBins(d.fir.taps, measured);
  const auto halfDb = [&](double hz) {
    return 20.0 * std::log10(std::max(std::abs(linkwitzRiley(hz, r.crossover.hz,
                                                             r.crossover.slopeDbPerOctave, high)),
                                      1e-15));
  };
  double worst = 0.0, worstHz = 0.0;
  for (size_t k = 1; k < d.binDb.size(); ++k) {
    const double hz = static_cast<double>(k) * r.sampleRate / measured;
    const double want = halfDb(hz);
    if (hz < 10.0 || want < -40.0) continue;
    const double off = std::abs(d.binDb[k] - before[k] - want);
    if (off > worst) {
      worst = off;
      worstHz = hz;
    }
  }
  for (size_t i = 0; i < target.size(); ++i) target[i] += halfDb(s.freqs[i]);
  d.prediction = predict(r, s, d.fir.taps, d.fir.delay, {});
  d.residual = residualOf(r, s.freqs, d.prediction.rawMean, target);
  return {worst, worstHz};
}

const char* phaseName(CorrectionPhase p) {
  return p == CorrectionPhase::Linear  ? "linear"
         : p == CorrectionPhase::Mixed ? "mixed"
                                       : "minimum";
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

}  // namespace

void validateCorrection(const CorrectionRequest& r) {
  if (r.measurements.empty()) {
    checkResponse(r.freqs, r.magnitudeDb, "freqs", "magnitudeDb");
  } else {
    for (size_t i = 0; i < r.measurements.size(); ++i)
      checkMeasurement(r.measurements[i], "measurements[" + std::to_string(i) + "]");
    for (const SeatMeasurement& m : r.measurements)
      if (m.sampleRate != r.measurements.front().sampleRate)
        throw std::invalid_argument("measurements must share one sample rate");
  }
  checkLimit("designSampleRate", r.sampleRate, "sampleRate");
  checkLimit("taps", r.taps);
  require(std::isfinite(r.lowHz) && std::isfinite(r.highHz) && r.lowHz >= 1.0 &&
              r.highHz > r.lowHz * 1.25 && r.highHz < r.sampleRate / 2.0,
          "range must be [lowHz, highHz] with lowHz from 1 Hz, highHz at least 1.25 lowHz and "
          "below half the sample rate");
  checkLimit("maxBoostDb", r.maxBoostDb);
  checkLimit("maxCutDb", r.maxCutDb);
  if (!r.smoothing.variable) checkLimit("smoothing", r.smoothing.fraction);
  if (r.window.cycles != 0.0) checkLimit("windowCycles", r.window.cycles);
  if (r.target.kind == TargetCurve::Kind::Points) {
    checkResponse(r.target.freqs, r.target.db, "target.freqs", "target.db");
  } else {
    checkLimit("tiltDbPerOctave", r.target.tiltDbPerOctave, "target.tiltDbPerOctave");
    checkLimit("bassDb", r.target.bassDb, "target.bassDb");
    checkLimit("bassHz", r.target.bassHz, "target.bassHz");
  }
  if (r.crossover.kind != CrossoverHalf::Kind::None) {
    require(std::isfinite(r.crossover.hz) && r.crossover.hz >= 20.0 && r.crossover.hz <= 500.0 &&
                r.crossover.hz * 4.0 < r.sampleRate / 2.0,
            "crossover.hz must be from 20 to 500 Hz");
    require(isLinkwitzRileySlope(r.crossover.slopeDbPerOctave),
            "crossover.slope must be 12, 24 or 48 (dB an octave, Linkwitz-Riley)");
  }
  if (r.phase == CorrectionPhase::Mixed) {
    if (r.measurements.empty()) {
      require(
          r.phaseDeg.size() == r.freqs.size(),
          "phaseDeg (the measured phase, as many values as freqs) is required for phase 'mixed'");
      for (double v : r.phaseDeg) require(std::isfinite(v), "phaseDeg must be finite");
    }
    require(
        std::isfinite(r.mixedBelowHz) && r.mixedBelowHz >= r.lowHz && r.mixedBelowHz <= r.highHz,
        "mixedBelowHz must lie within the range");
  }
}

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
  const Seats s = readSeats(r);
  if (cancel && cancel->cancelled()) throw Cancelled();
  CorrectionResult out;
  out.freqs = s.freqs;
  out.measuredDb = s.mean;
  out.targetDb = matchedTarget(r, s.freqs, s.mean);
  const SignalVector gain = desiredGain(r, s, out.targetDb);
  // Eight times the filter: the cepstrum's time aliasing and the frequency
  // sampling's wrap-around both fall far below the filter's own accuracy.
  const uint32_t n = nextPowerOf2(std::max<uint64_t>(65536, uint64_t{r.taps} * 8));
  const uint32_t measured =
      nextPowerOf2(std::max<uint64_t>(kMeasuredPoints, uint64_t{r.taps} * kMeasureOversampling));
  SignalVector excess;
  if (r.phase == CorrectionPhase::Mixed) excess = excessPhase(r, s, n);
  Design chosen = design(r, r.phase, s, gain, out.targetDb, excess, n, measured, cancel);
  out.phase = r.phase;
  if (r.phase == CorrectionPhase::Mixed) {
    // Mixed phase may not leave the room worse than minimum phase would.
    Design minimum =
        design(r, CorrectionPhase::Minimum, s, gain, out.targetDb, excess, n, measured, cancel);
    if (chosen.residual > minimum.residual + kMixedWorseDb) {
      out.warnings.push_back("phase 'mixed' would leave " + fixed(chosen.residual, 2) +
                             " dB rms from the target against " + fixed(minimum.residual, 2) +
                             " dB for minimum phase: the minimum-phase design is used");
      chosen = std::move(minimum);
      out.phase = CorrectionPhase::Minimum;
    }
  }
  if (worst(overLimits(r, chosen.binDb, measured)) > kLimitSlackDb + 0.05) {
    out.warnings.push_back(std::string("the ") + phaseName(out.phase) +
                           "-phase filter passes its limits by up to " +
                           fixed(worst(overLimits(r, chosen.binDb, measured)), 2) +
                           " dB where its length cannot follow the gain asked for");
  }
  if (cancel && cancel->cancelled()) throw Cancelled();
  if (r.crossover.kind != CrossoverHalf::Kind::None) {
    const auto [off, hz] = addCrossover(r, n, measured, chosen, out.targetDb, s);
    if (off > kCrossoverSlackDb)
      out.warnings.push_back(
          "the crossover's half is cut short by the filter's length: it is up to " + fixed(off, 2) +
          " dB from its own response at " + fixed(hz, 0) + " Hz; more taps keep it");
    if (cancel && cancel->cancelled()) throw Cancelled();
  }
  out.fir = std::move(chosen.fir.taps);
  out.delaySamples = chosen.fir.delay;
  const double peak = std::max(switchedOnPeak(out.fir, chosen.binDb, measured, r.sampleRate),
                               steadyPeak(out.fir, chosen.binDb, measured, r.sampleRate));
  out.preampDb = preampFor(20.0 * std::log10(std::max(peak, 1e-300)));
  out.predictedDb = std::move(chosen.prediction.mean);
  out.residualDb = chosen.residual;
  for (const SignalVector& seat : chosen.prediction.rawSeats)
    out.seatResidualDb.push_back(residualOf(r, s.freqs, seat, out.targetDb));
  if (!r.measurements.empty()) out.seatPredictedDb = std::move(chosen.prediction.seats);
  return out;
}

SeatsResponse analyzeSeats(const CorrectionRequest& r) {
  validateCorrection(r);
  const Seats s = readSeats(r);
  SeatsResponse out;
  out.freqs = s.freqs;
  out.magnitudeDb = s.mean;
  out.seatDb = s.levels;
  out.targetDb = matchedTarget(r, s.freqs, s.mean);
  out.residualDb = residualOf(r, s.freqs, s.rawMean, out.targetDb, &out.largestDb);
  for (const SignalVector& seat : s.rawLevels)
    out.seatResidualDb.push_back(residualOf(r, s.freqs, seat, out.targetDb));
  return out;
}

// --- The parametric fit -----------------------------------------------------

namespace {

// |c0 + c1 z + c2 z^2|^2 at z = e^(-i w), in the cookbook's form with
// phi = sin^2(w / 2), which keeps its precision where the sum is small
// against its terms (low frequencies).
double powerAt(double c0, double c1, double c2, double phi) {
  const double sum = c0 + c1 + c2;
  return std::max(1e-300, sum * sum - 4.0 * (c0 * c1 + 4.0 * c0 * c2 + c1 * c2) * phi +
                              16.0 * c0 * c2 * phi * phi);
}

}  // namespace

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
  return 10.0 * std::log10(powerAt(b0, b1, b2, std::pow(std::sin(kPi * hz / sampleRate), 2)) /
                           powerAt(a0, a1, a2, std::pow(std::sin(kPi * hz / sampleRate), 2)));
}

namespace {

// A cookbook (RBJ) peaking or shelving filter's coefficients, a0 not
// normalised away: the one formula for the chain's impulse and the fit's gains.
struct Cookbook {
  double b0, b1, b2, a0, a1, a2;
};
Cookbook cookbook(const PeqFilter& f, double sampleRate) {
  const double a = std::pow(10.0, f.gainDb / 40.0);
  const double w0 = kTwoPi * f.freq / sampleRate;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * f.q);
  if (f.type == PeqType::Peaking)
    return {1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a,
            1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a};
  const double s = 2.0 * std::sqrt(a) * alpha;
  const double sign = f.type == PeqType::LowShelf ? 1.0 : -1.0;
  return {a * ((a + 1.0) - sign * (a - 1.0) * cw + s),
          sign * 2.0 * a * ((a - 1.0) - sign * (a + 1.0) * cw),
          a * ((a + 1.0) - sign * (a - 1.0) * cw - s),
          (a + 1.0) + sign * (a - 1.0) * cw + s,
          -sign * 2.0 * ((a - 1.0) + sign * (a + 1.0) * cw),
          (a + 1.0) + sign * (a - 1.0) * cw - s};
}

}  // namespace

SignalVector peqImpulse(const std::vector<PeqFilter>& filters, double gainDb, double sampleRate,
                        size_t length) {
  SignalVector y(length, 0.0);
  if (length == 0) return y;
  y[0] = std::pow(10.0, gainDb / 20.0);
  for (const PeqFilter& f : filters) {
    const auto [b0, b1, b2, a0, a1, a2] = cookbook(f, sampleRate);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < length; ++i) {
      const double x = y[i];
      const double out = (b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1, x1 = x, y2 = y1, y1 = out;
      y[i] = out;
    }
  }
  return y;
}

namespace {

// The fit's points: 24 an octave within the range, 12 an octave outside it
// down to 10 Hz and up to 0.45 of the sample rate, where the chain must
// stay at 0 dB.
struct FitPoints {
  SignalVector hz;
  SignalVector phi;      // sin^2(w / 2)
  SignalVector desired;  // dB
  SignalVector weight;
  std::vector<bool> inside;
};

// One filter's parameters as the fit moves them: log-frequency, gain, log-Q.
struct Params {
  PeqType type;
  double logF, gain, logQ;
  PeqFilter filter() const { return {type, std::exp(logF), gain, std::exp(logQ)}; }
};

// A filter's gain (dB) at each fit point.
void filterDb(const Params& p, double sampleRate, const FitPoints& pts, double* out) {
  const auto [b0, b1, b2, a0, a1, a2] = cookbook(p.filter(), sampleRate);
  for (size_t i = 0; i < pts.hz.size(); ++i)
    out[i] = 10.0 * std::log10(powerAt(b0, b1, b2, pts.phi[i]) / powerAt(a0, a1, a2, pts.phi[i]));
}

struct PeqFit {
  const PeqRequest& request;
  const CancelToken* cancel;
  FitPoints pts;
  // Points where the chain passed a limit: held there from then on.
  std::vector<double> capAbove, capBelow;  // per point; +-infinity for none

  void clamp(Params& p) const {
    const CorrectionRequest& b = request.base;
    double lo = std::log(b.lowHz);
    double hi = std::log(b.highHz);
    // A shelf stays a third of an octave inside the range's end, and on its
    // own side of the range's middle: at the end it would lift what lies
    // beyond it, across the middle it would stand in for an overall gain.
    const double middle = 0.5 * (std::log(b.lowHz) + std::log(b.highHz));
    if (p.type == PeqType::LowShelf) {
      lo = std::log(b.lowHz * std::exp2(kRangeFadeOctaves));
      hi = middle - std::log(2.0);
    } else if (p.type == PeqType::HighShelf) {
      lo = middle + std::log(2.0);
      hi = std::log(b.highHz / std::exp2(kRangeFadeOctaves));
    }
    p.logF = std::clamp(p.logF, lo, std::max(lo, hi));
    // A shelf only cuts: its boost would go on past the range's end.
    const double most = p.type == PeqType::Peaking ? std::max(b.maxBoostDb, 0.0) : 0.0;
    p.gain = std::clamp(p.gain, -b.maxCutDb, most);
    p.logQ = std::clamp(p.logQ, std::log(request.minQ), std::log(request.maxQ));
  }

  // The filters' gain at each point (the overall gain is not in the chain:
  // it only sets the level the target sits at within the range).
  SignalVector chain(const std::vector<Params>& ps) const {
    SignalVector g(pts.hz.size(), 0.0);
    SignalVector one(pts.hz.size());
    for (const Params& p : ps) {
      filterDb(p, request.base.sampleRate, pts, one.data());
      for (size_t i = 0; i < g.size(); ++i) g[i] += one[i];
    }
    return g;
  }
  // What the filters are asked for at point i with the target moved by `overall`.
  double desiredAt(size_t i, double overall) const {
    return pts.inside[i] ? pts.desired[i] - overall : 0.0;
  }
  // The residuals: the filters less what is asked for, weighted, and for
  // held points what passes their caps.
  size_t residualCount() const { return 2 * pts.hz.size(); }
  void residuals(const SignalVector& g, double overall, double* r) const {
    const size_t n = pts.hz.size();
    for (size_t i = 0; i < n; ++i) {
      r[i] = pts.weight[i] * (g[i] - desiredAt(i, overall));
      double over = 0.0;
      if (g[i] > capAbove[i]) over = g[i] - capAbove[i];
      if (g[i] < capBelow[i]) over = g[i] - capBelow[i];
      r[n + i] = 10.0 * over;
    }
  }
  double cost(const std::vector<Params>& ps, double overall) const {
    std::vector<double> r(residualCount());
    residuals(chain(ps), overall, r.data());
    double sum = 0.0;
    for (double v : r) sum += v * v;
    return sum;
  }

  // Levenberg-Marquardt over the parameters of filters [from, ps.size())
  // and the overall gain, the others held; each filter's Jacobian from its
  // own response alone.
  void refine(std::vector<Params>& ps, double& overall, size_t from, int iterations) const {
    const size_t count = ps.size() - from;
    const size_t m = 3 * count + 1;
    const size_t n = pts.hz.size();
    const size_t rows = residualCount();
    double lambda = 1e-2;
    std::vector<SignalVector> own(ps.size(), SignalVector(n));
    const auto evalAll = [&](const std::vector<Params>& q, std::vector<SignalVector>& each) {
      for (size_t j = 0; j < q.size(); ++j)
        filterDb(q[j], request.base.sampleRate, pts, each[j].data());
    };
    const auto sumOf = [&](const std::vector<SignalVector>& each) {
      SignalVector g(n, 0.0);
      for (const SignalVector& e : each)
        for (size_t i = 0; i < n; ++i) g[i] += e[i];
      return g;
    };
    evalAll(ps, own);
    std::vector<double> r(rows);
    residuals(sumOf(own), overall, r.data());
    double current = 0.0;
    for (double v : r) current += v * v;
    std::vector<double> jac(m * rows);
    SignalVector moved(n);
    for (int it = 0; it < iterations; ++it) {
      if (cancel && cancel->cancelled()) throw Cancelled();
      const SignalVector g = sumOf(own);
      // Columns: each parameter of each filter moved, that filter alone recomputed.
      const auto column = [&](size_t col, const SignalVector& gMoved, double gainMoved,
                              double step) {
        std::vector<double> r2(rows);
        residuals(gMoved, gainMoved, r2.data());
        for (size_t i = 0; i < rows; ++i) jac[col * rows + i] = (r2[i] - r[i]) / step;
      };
      for (size_t j = 0; j < count; ++j) {
        for (int p = 0; p < 3; ++p) {
          Params q = ps[from + j];
          const double step = 1e-4;
          (p == 0 ? q.logF : p == 1 ? q.gain : q.logQ) += step;
          filterDb(q, request.base.sampleRate, pts, moved.data());
          SignalVector gm = g;
          for (size_t i = 0; i < n; ++i) gm[i] += moved[i] - own[from + j][i];
          column(3 * j + static_cast<size_t>(p), gm, overall, step);
        }
      }
      column(m - 1, g, overall + 1e-4, 1e-4);
      std::vector<double> jtj(m * m, 0.0), jtr(m, 0.0);
      for (size_t a = 0; a < m; ++a) {
        const double* ja = &jac[a * rows];
        for (size_t i = 0; i < rows; ++i) jtr[a] += ja[i] * r[i];
        for (size_t b = a; b < m; ++b) {
          const double* jb = &jac[b * rows];
          double s = 0.0;
          for (size_t i = 0; i < rows; ++i) s += ja[i] * jb[i];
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
        for (size_t j = 0; j < count; ++j) {
          Params& p = trial[from + j];
          p.logF += delta[3 * j];
          p.gain += delta[3 * j + 1];
          p.logQ += delta[3 * j + 2];
          clamp(p);
        }
        const double trialOverall =
            std::clamp(overall + delta[m - 1], -request.base.maxCutDb, request.base.maxBoostDb);
        std::vector<SignalVector> trialOwn = own;
        for (size_t j = 0; j < count; ++j)
          filterDb(trial[from + j], request.base.sampleRate, pts, trialOwn[from + j].data());
        std::vector<double> r2(rows);
        residuals(sumOf(trialOwn), trialOverall, r2.data());
        double c = 0.0;
        for (double v : r2) c += v * v;
        if (c < current) {
          ps = std::move(trial);
          own = std::move(trialOwn);
          overall = trialOverall;
          r = std::move(r2);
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

  // Points where the chain passes the limits (or leaves 0 dB outside the
  // range) are held to them from now on; whether there were any.
  bool holdLimits(const std::vector<Params>& ps) {
    const CorrectionRequest& b = request.base;
    const SignalVector g = chain(ps);
    bool any = false;
    for (size_t i = 0; i < g.size(); ++i) {
      const double above = pts.inside[i] ? b.maxBoostDb : kOutsideDb;
      const double below = pts.inside[i] ? -b.maxCutDb : -kOutsideDb;
      if (g[i] > above + kLimitSlackDb && capAbove[i] > above) {
        capAbove[i] = above;
        any = true;
      }
      if (g[i] < below - kLimitSlackDb && capBelow[i] < below) {
        capBelow[i] = below;
        any = true;
      }
    }
    return any;
  }
};

// Two filters of one kind within a twelfth of an octave: the fit would stack them.
bool crowded(const std::vector<Params>& ps, const Params& p, size_t skip = SIZE_MAX) {
  for (size_t j = 0; j < ps.size(); ++j) {
    if (j == skip || ps[j].type != p.type) continue;
    if (std::abs(ps[j].logF - p.logF) < std::log(2.0) / 12.0) return true;
  }
  return false;
}

}  // namespace

void validateFit(const PeqRequest& q) {
  validateCorrection(q.base);
  checkLimit("maxFilters", q.maxFilters);
  checkLimit("q", q.minQ, "qRange[0]");
  checkLimit("q", q.maxQ, "qRange[1]");
  require(q.minQ <= q.maxQ, "qRange must be [minQ, maxQ] with minQ <= maxQ");
}

PeqResult fitParametricEq(const PeqRequest& q, const CancelToken* cancel) {
  validateFit(q);
  const CorrectionRequest& b = q.base;
  const Seats s = readSeats(b);
  PeqResult out;
  out.freqs = s.freqs;
  out.measuredDb = s.mean;
  out.targetDb = matchedTarget(b, s.freqs, s.mean);
  const SignalVector gain = desiredGain(b, s, out.targetDb);

  PeqFit fit{q, cancel, {}, {}, {}};
  const auto addPoint = [&](double hz, bool inside) {
    fit.pts.hz.push_back(hz);
    fit.pts.phi.push_back(std::pow(std::sin(kPi * hz / b.sampleRate), 2));
    fit.pts.desired.push_back(inside ? interpolateLog(s.freqs, gain, hz) : 0.0);
    fit.pts.weight.push_back(1.0);
    fit.pts.inside.push_back(inside);
  };
  const double outsideLow = b.lowHz / std::exp2(kRangeFadeOctaves);
  const double outsideHigh = b.highHz * std::exp2(kRangeFadeOctaves);
  // Outside: from the fade's end outwards, 12 points an octave.
  std::vector<double> below;
  for (double hz = outsideLow; hz >= 10.0; hz /= std::exp2(1.0 / 12.0)) below.push_back(hz);
  for (auto it = below.rbegin(); it != below.rend(); ++it) addPoint(*it, false);
  const double octaves = std::log2(b.highHz / b.lowHz);
  const auto points = static_cast<size_t>(std::ceil(octaves * 24.0)) + 1;
  for (size_t i = 0; i < points; ++i)
    addPoint(
        b.lowHz * std::exp2(octaves * static_cast<double>(i) / static_cast<double>(points - 1)),
        true);
  for (double hz = outsideHigh; hz < 0.45 * b.sampleRate; hz *= std::exp2(1.0 / 12.0))
    addPoint(hz, false);
  fit.capAbove.assign(fit.pts.hz.size(), std::numeric_limits<double>::infinity());
  fit.capBelow.assign(fit.pts.hz.size(), -std::numeric_limits<double>::infinity());

  // Greedy: each new filter is the best of a few candidates (a peak at each
  // of the largest needs, a boost only where boosting is allowed; a cutting
  // shelf at a few corners), never beside one of its kind; then all are
  // refined together.
  std::vector<Params> ps;
  double overall = 0.0;
  fit.refine(ps, overall, 0, 10);
  const double middleHz = std::sqrt(b.lowHz * b.highHz);
  for (uint32_t count = 0; count < q.maxFilters; ++count) {
    const SignalVector g = fit.chain(ps);
    std::vector<size_t> order;
    for (size_t i = 0; i < g.size(); ++i)
      if (fit.pts.inside[i]) order.push_back(i);
    const auto need = [&](size_t i) { return fit.desiredAt(i, overall) - g[i]; };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return std::abs(need(x)) > std::abs(need(y)); });
    std::vector<Params> candidates;
    std::vector<double> taken;  // log-frequencies of the peaks' centres
    for (size_t at : order) {
      if (taken.size() >= kPeakCandidates) break;
      const double r = need(at);
      if (std::abs(r) < 0.1) break;
      if (r > 0.0 && b.maxBoostDb <= 0.0) continue;
      const double here = std::log(fit.pts.hz[at]);
      if (std::any_of(taken.begin(), taken.end(),
                      [&](double t) { return std::abs(t - here) < std::log(2.0) / 6.0; }))
        continue;
      taken.push_back(here);
      // Width where the need falls to half its height, for a first Q.
      size_t lo = at;
      size_t hi = at;
      while (lo > 0 && fit.pts.inside[lo - 1] && std::abs(need(lo - 1)) > 0.5 * std::abs(r) &&
             need(lo - 1) * r > 0)
        --lo;
      while (hi + 1 < g.size() && fit.pts.inside[hi + 1] &&
             std::abs(need(hi + 1)) > 0.5 * std::abs(r) && need(hi + 1) * r > 0)
        ++hi;
      const double bw = std::max(1.0 / 24.0, std::log2(fit.pts.hz[hi] / fit.pts.hz[lo]));
      const double q0 = std::sqrt(std::exp2(bw)) / (std::exp2(bw) - 1.0);
      candidates.push_back({PeqType::Peaking, here, r, std::log(q0)});
    }
    // Shelves at corners half an octave apart, each cutting by the mean need
    // beyond its corner (where that is a cut).
    for (PeqType type : {PeqType::LowShelf, PeqType::HighShelf}) {
      // One shelf of each kind at most: more would build a tilt out of shelves.
      if (std::any_of(ps.begin(), ps.end(), [&](const Params& p) { return p.type == type; }))
        continue;
      for (double corner = b.lowHz * 2.0; corner < b.highHz / 2.0; corner *= std::sqrt(2.0)) {
        if (type == PeqType::LowShelf ? corner > middleHz / 2.0 : corner < middleHz * 2.0) continue;
        double sum = 0.0;
        size_t n = 0;
        for (size_t i = 0; i < g.size(); ++i) {
          const bool beyond =
              type == PeqType::LowShelf ? fit.pts.hz[i] < corner : fit.pts.hz[i] > corner;
          if (fit.pts.inside[i] && beyond) sum += need(i), ++n;
        }
        if (n > 0 && sum / static_cast<double>(n) < -0.1)
          candidates.push_back(
              {type, std::log(corner), sum / static_cast<double>(n), std::log(0.7)});
      }
    }
    const double before = fit.cost(ps, overall);
    std::vector<Params> best;
    double bestOverall = overall;
    double bestCost = before;
    for (Params c : candidates) {
      fit.clamp(c);
      if (crowded(ps, c)) continue;
      std::vector<Params> trial = ps;
      trial.push_back(c);
      double trialOverall = overall;
      fit.refine(trial, trialOverall, trial.size() - 1, 20);
      if (crowded(trial, trial.back(), trial.size() - 1)) continue;
      const double cost = fit.cost(trial, trialOverall);
      if (cost < bestCost) {
        bestCost = cost;
        best = std::move(trial);
        bestOverall = trialOverall;
      }
    }
    // A filter that takes less than a percent off the residual is not worth its place.
    if (best.empty() || !(bestCost < before * 0.99)) break;
    ps = std::move(best);
    overall = bestOverall;
    fit.refine(ps, overall, 0, 8);
  }
  for (int round = 0; round < kLimitRounds; ++round) {
    fit.refine(ps, overall, 0, 30);
    bool held = fit.holdLimits(ps);
    // Between the points a narrow filter, or two together, may still pass a
    // limit: each place where one does becomes a point, held from now on.
    for (double hz = 10.0; hz < 0.45 * b.sampleRate; hz *= std::exp2(1.0 / 192.0)) {
      double g = 0.0;
      for (const Params& p : ps) g += peqGainDb(p.filter(), hz, b.sampleRate);
      const bool inside = hz >= b.lowHz && hz <= b.highHz;
      const bool outside = hz < outsideLow || hz > outsideHigh;
      const double above = inside ? b.maxBoostDb : outside ? kOutsideDb : kInfinity;
      const double under = inside ? -b.maxCutDb : outside ? -kOutsideDb : -kInfinity;
      if (g > above + kLimitSlackDb || g < under - kLimitSlackDb) {
        addPoint(hz, inside);
        fit.capAbove.push_back(above);
        fit.capBelow.push_back(under);
        held = true;
      }
    }
    if (!held) break;
  }
  // Refining may have brought two of a kind together: the weaker goes.
  for (size_t j = 0; j < ps.size();) {
    bool gone = false;
    for (size_t k = 0; k < ps.size() && !gone; ++k) {
      if (k == j || ps[k].type != ps[j].type) continue;
      if (std::abs(ps[k].logF - ps[j].logF) < std::log(2.0) / 12.0 &&
          std::abs(ps[j].gain) <= std::abs(ps[k].gain)) {
        ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(j));
        gone = true;
      }
    }
    if (gone) {
      fit.refine(ps, overall, 0, 20);
      j = 0;
    } else {
      ++j;
    }
  }
  // Strongest first, as people read an equaliser's list; rounded as the text
  // form writes them (four digits of frequency, 0.1 dB, two decimals of Q),
  // so the preamp and the prediction hold for the text.
  std::sort(ps.begin(), ps.end(),
            [](const Params& x, const Params& y) { return std::abs(x.gain) > std::abs(y.gain); });
  for (const Params& p : ps) {
    PeqFilter f = p.filter();
    const double scale = std::pow(10.0, 3.0 - std::floor(std::log10(f.freq)));
    f.freq = std::round(f.freq * scale) / scale;
    f.gainDb = std::round(f.gainDb * 10.0) / 10.0;
    f.q = std::round(f.q * 100.0) / 100.0;
    // A filter that rounds to no gain does nothing but take a slot.
    if (f.gainDb != 0.0) out.filters.push_back(f);
  }
  out.gainDb = std::round(overall * 10.0) / 10.0;

  // The chain's peak on a fine grid up to Nyquist and at each filter's own
  // frequency, where a narrow peak lies between grid points.
  double peak = -std::numeric_limits<double>::infinity();
  double boost = -std::numeric_limits<double>::infinity();
  double cut = std::numeric_limits<double>::infinity();
  const auto chainAt = [&](double hz) {
    double g = 0.0;
    for (const PeqFilter& f : out.filters) g += peqGainDb(f, hz, b.sampleRate);
    peak = std::max(peak, g);
    if (hz >= b.lowHz && hz <= b.highHz) {
      boost = std::max(boost, g);
      cut = std::min(cut, g);
    }
  };
  for (double hz = 5.0; hz < b.sampleRate / 2.0; hz *= std::exp2(1.0 / 192.0)) chainAt(hz);
  for (const PeqFilter& f : out.filters) chainAt(f.freq);
  if (boost > b.maxBoostDb + 0.1 || cut < -b.maxCutDb - 0.1) {
    out.warnings.push_back("the parametric chain passes its limits by up to " +
                           fixed(std::max(boost - b.maxBoostDb, -b.maxCutDb - cut), 1) + " dB");
  }
  // The chain's response for a second, long past any of its filters' ringing.
  const size_t length = static_cast<size_t>(b.sampleRate);
  const SignalVector taps = peqImpulse(out.filters, 0.0, b.sampleRate, length);
  // The text's preamp keeps a full-scale sine within full scale, steady and
  // switched on (a resonant peak overshoots as it rings up); never a lift.
  const uint32_t bins = nextPowerOf2(uint64_t{length} * 4);
  const double onPeak = switchedOnPeak(taps, gainOnBins(taps, bins), bins, b.sampleRate);
  out.preampDb = preampFor(std::max(peak, 20.0 * std::log10(std::max(onPeak, 1e-300))));

  // What the seats give with the chain, read as the design reads them.
  SignalVector atGridDb(s.freqs.size());
  for (size_t i = 0; i < s.freqs.size(); ++i) {
    double g = 0.0;
    for (const PeqFilter& f : out.filters) g += peqGainDb(f, s.freqs[i], b.sampleRate);
    atGridDb[i] = g;
  }
  Prediction p = predict(b, s, taps, 0.0, atGridDb);
  out.predictedDb = std::move(p.mean);
  out.residualDb = residualOf(b, s.freqs, p.rawMean, out.targetDb);
  for (const SignalVector& seat : p.rawSeats)
    out.seatResidualDb.push_back(residualOf(b, s.freqs, seat, out.targetDb));
  if (!b.measurements.empty()) out.seatPredictedDb = std::move(p.seats);
  return out;
}

AveragedResponse averageResponses(const std::vector<SignalVector>& freqs,
                                  const std::vector<SignalVector>& magnitudeDb, bool power) {
  require(!freqs.empty() && freqs.size() == magnitudeDb.size(),
          "responses must hold at least one response");
  double lo = 0.0;
  double hi = std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < freqs.size(); ++j) {
    const std::string at = "responses[" + std::to_string(j) + "].";
    checkResponse(freqs[j], magnitudeDb[j], at + "freqs", at + "magnitudeDb");
    lo = std::max(lo, freqs[j].front());
    hi = std::min(hi, freqs[j].back());
  }
  AveragedResponse out;
  const SignalVector& grid = freqs[0];
  for (size_t i = 0; i < grid.size(); ++i) {
    // Only where every response was measured: nothing is extrapolated.
    if (grid[i] < lo * (1.0 - 1e-12) || grid[i] > hi * (1.0 + 1e-12)) continue;
    double sum = 0.0;
    for (size_t j = 0; j < freqs.size(); ++j) {
      const double db =
          j == 0 ? magnitudeDb[0][i] : interpolateLog(freqs[j], magnitudeDb[j], grid[i]);
      sum += power ? std::pow(10.0, db / 10.0) : db;
    }
    const double mean = sum / static_cast<double>(freqs.size());
    out.freqs.push_back(grid[i]);
    out.magnitudeDb.push_back(power ? 10.0 * std::log10(mean) : mean);
  }
  if (out.freqs.size() < 2)
    throw std::invalid_argument("responses share no range of frequencies to average over");
  return out;
}

}  // namespace quorvex
