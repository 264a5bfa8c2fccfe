#include "analysis/sweep.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "common/constants.h"
#include "dsp/biquad.h"
#include "dsp/fft.h"
#include "dsp/real_fft.h"
#include "dsp/response.h"
#include "dsp/spectrum.h"
#include "dsp/sweep.h"

namespace quorvex {
namespace {

// Regularisation of the inverse, relative to the strongest bin: it only keeps
// empty bins finite, so the inverse is exact wherever the sweep has energy.
constexpr double kRegularisation = 1e-14;
// Room left between the response and the harmonics, where nothing can land.
constexpr uint32_t kGap = 16384;
constexpr double kDbFloor = -400.0;
// The sweep's fades: half a cosine over 50 ms at its start, where 10 Hz
// would otherwise start with a click, and over 5 ms at its end, short so
// the top octave is played at full level almost to Nyquist.
constexpr double kFadeInSec = 0.05;
constexpr double kFadeOutSec = 0.005;
// The silence before the sweep and the recording's margin after the tail,
// for the stream's start and the system's latency.
constexpr double kLeadSec = 0.5;
constexpr double kMarginSec = 0.25;
// Clipping: a peak at -0.3 dBFS or above, or runs of kFlatRun equal samples
// within kFlatWithin of the peak (a converter or a limiter that flattened
// the tops).
constexpr double kNearFullScaleDb = -0.3;
constexpr double kFlatWithin = 0.99;
constexpr size_t kFlatRun = 4;
// Octave bands this far below the strongest carry no timing worth trusting.
constexpr double kQuietBand = 1e-3;           // 30 dB
constexpr uint32_t kEnvelopePart = 1u << 16;  // bins of a band envelope's transform at most
// The direct sound between samples: a windowed sinc of 128 taps (centre - 63
// to centre + 64, a Hann window reaching zero 65 samples out), its maximum
// found by golden-section search, whose 60 steps leave of the two-sample
// bracket 0.618^60, about 3e-13 samples.
constexpr long long kSincBefore = 63;
constexpr long long kSincAfter = 64;
constexpr double kSincWindow = 65.0;
constexpr int kGoldenSteps = 60;
// Energy before the direct sound is read from this many samples before it
// on: nearer, the band-limited peak's own ringing lies.
constexpr long long kPreGuard = 300;
// A peak-to-noise figure no recording reaches (a loopback's exact
// arithmetic would give infinity).
constexpr double kNoiseCeiling = 1e-15;
// Below the sweep's first frequency a bin is kept as measured as far as its
// noise is this many times (10 dB) below the response there; its departure
// from the response's continuation is smoothed over this many bins each side,
// and taken for noise where the lead-in shows noise within kNoiseSeen (20 dB)
// of the response.
constexpr double kKeepBelowSweep = 10.0;
constexpr long long kDepartureBins = 4;
constexpr double kNoiseSeen = 1e-2;
// Passes are aligned by their cross-spectrum over this band.
constexpr double kDelayLowHz = 100.0;
constexpr double kDelayHighHz = 16000.0;
// Harmonics are read up to 98 % of the sweep's top, below its fade-out.
constexpr double kHarmonicTop = 0.98;
// Each harmonic's window is tapered over an eighth of its length at both ends.
constexpr size_t kHarmonicTaper = 8;
// The noise in a window is summed over its power response, sampled at least
// kWindowOversampling times per resolution cell (sampleRate / length), over
// kWindowOversampling * kWindowLobes samples each side: 32 to 64 cells.
constexpr size_t kWindowOversampling = 8;
constexpr size_t kWindowLobes = 64;
// A line in the lead-in's spectrum: a bin 10 dB over the median of those
// within kLineNeighbours, beyond its Hann main lobe of kLineLobe bins each
// side. The lead-in spreads a line over that lobe, where a harmonic's window
// longer than its segments concentrates it: there the noise is counted
// kLineGain times the window's length in segments.
constexpr double kLineAbove = 10.0;
constexpr long long kLineNeighbours = 10;
constexpr long long kLineLobe = 2;
constexpr double kLineGain = 3.0;

double toDb(double ratio) {
  return ratio > 0.0 ? std::max(kDbFloor, 20.0 * std::log10(ratio)) : kDbFloor;
}

// The P samples of a half spectrum (bins 0 .. P/2); one not needed after
// lends its memory to the transform.
SignalVector inverseTransform(const ComplexVector& bins) { return inverseRealFft(bins); }
SignalVector inverseTransform(ComplexVector&& bins) { return inverseRealFft(std::move(bins)); }

// The inverse filter's bin k, and its power, in double precision.
std::complex<double> inverseAt(const SweepReference& ref, size_t k) {
  return {ref.inverse[k].real(), ref.inverse[k].imag()};
}
double inverseNorm(const SweepReference& ref, size_t k) { return std::norm(inverseAt(ref, k)); }

// P of a half spectrum.
size_t pointsOf(const ComplexVector& half) { return 2 * (half.size() - 1); }

double rmsOf(const SignalVector& v, size_t from, size_t to) {
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += v[i] * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

size_t peakOf(const SignalVector& v, size_t from, size_t to) {
  size_t at = from;
  for (size_t i = from; i < to; ++i)
    if (std::abs(v[i]) > std::abs(v[at])) at = i;
  return at;
}

// Phase slope (samples) of bins weighted by their magnitude: the residual
// delay of `cross` after removing `delay`.
double phaseSlope(const ComplexVector& cross, double delay, double lowHz, double highHz,
                  double hzPerBin) {
  const double p = static_cast<double>(pointsOf(cross));
  const size_t lo = std::max<size_t>(1, static_cast<size_t>(std::ceil(lowHz / hzPerBin)));
  const size_t hi = std::min(cross.size() - 2, static_cast<size_t>(highHz / hzPerBin));
  double num = 0.0;
  double den = 0.0;
  for (size_t k = lo; k <= hi; ++k) {
    // A delay d turns bin k by -omega d: what is left after `delay` is the residual's.
    const double omega = 2.0 * kPi * static_cast<double>(k) / p;
    const std::complex<double> c = cross[k] * std::polar(1.0, omega * delay);
    const double w = std::abs(c);
    num += w * omega * std::arg(c);
    den += w * omega * omega;
  }
  return den > 0.0 ? -num / den : 0.0;
}

}  // namespace

double SweepPlan::sweepRate() const { return sweepSamples / std::log(f2 / f1); }

SweepPlan planSweep(double durationSec, double levelDb, double tailSec, double sampleRate) {
  // A guard, not the options' limits (validateRequest checks those).
  if (!(std::isfinite(durationSec) && durationSec > 0.0 && std::isfinite(levelDb) &&
        std::isfinite(tailSec) && tailSec >= 0.0 && std::isfinite(sampleRate) && sampleRate > 0.0))
    throw std::invalid_argument("planSweep: a sweep that cannot be planned");
  SweepPlan plan;
  plan.sampleRate = sampleRate;
  plan.f2 = sampleRate / 2.0;
  plan.leadSamples = static_cast<uint32_t>(std::lround(kLeadSec * sampleRate));
  plan.marginSamples = static_cast<uint32_t>(std::lround(kMarginSec * sampleRate));
  plan.sweepSamples = static_cast<uint32_t>(std::lround(durationSec * plan.sampleRate));
  plan.tailSamples = static_cast<uint32_t>(std::lround(tailSec * plan.sampleRate));
  plan.amplitude = std::pow(10.0, levelDb / 20.0);
  return plan;
}

SignalVector generateSweep(const SweepPlan& plan) {
  const uint32_t n = plan.sweepSamples;
  ExponentialSweep sweep;
  sweep.durationSec = n / plan.sampleRate;
  sweep.samples = n;
  sweep.sampleRate = plan.sampleRate;
  sweep.lnRatio = std::log(plan.f2 / plan.f1);
  sweep.twoPiF1 = kTwoPi * plan.f1;
  sweep.peak = plan.amplitude;
  sweep.fade = ExponentialSweep::Fade::HalfCosine;
  sweep.fadeIn = std::min(kFadeInSec * plan.sampleRate, n / 2.0);
  sweep.fadeOut = std::min(kFadeOutSec * plan.sampleRate, n / 2.0);
  sweep.roundToFloat = true;
  return exponentialSweep(sweep);
}

SignalVector playbackFrame(const SweepPlan& plan, const SignalVector& sweep) {
  SignalVector frame(plan.totalSamples(), 0.0);
  std::copy(sweep.begin(), sweep.end(), frame.begin() + plan.leadSamples);
  return frame;
}

SweepReference prepareSweep(const SweepPlan& plan, const SignalVector& sweep) {
  SweepReference ref;
  ref.plan = plan;
  ref.size = nextPowerOf2(uint64_t{plan.responseSamples()} + plan.sweepSamples + kGap);
  ComplexVector x(ref.size / 2 + 1);
  realFftPadded(sweep.data(), sweep.size(), ref.size, x.data());
  double strongest = 0.0;
  for (const auto& v : x) strongest = std::max(strongest, std::norm(v));
  const double eps = std::max(1e-300, kRegularisation * strongest);
  ref.inverse.resize(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    double re = 0.0;
    double im = 0.0;
    regularisedQuotient(1.0, 0.0, x[k].real(), x[k].imag(), eps, re, im);
    ref.inverse[k] = {static_cast<float>(re), static_cast<float>(im)};
  }
  return ref;
}

SignalVector leadInNoise(const SweepPlan& plan, const SignalVector& recording) {
  return welch(recording, plan.leadSamples / 2, plan.leadSamples, kNoiseSegment);
}

namespace {

// A noise power spectrum (leadInNoise's bins) at hz, linear between bins.
double psdAt(const SignalVector& psd, double hz, double sampleRate) {
  if (psd.empty()) return 0.0;
  const double x =
      std::clamp(hz / (sampleRate / kNoiseSegment), 0.0, static_cast<double>(psd.size() - 1));
  const auto j = std::min(psd.size() - 2, static_cast<size_t>(x));
  const double t = x - static_cast<double>(j);
  return (1.0 - t) * psd[j] + t * psd[j + 1];
}

}  // namespace

double noiseAtBin(const SweepReference& ref, const SignalVector& noisePsd, size_t bin) {
  const size_t p = ref.size;
  const size_t k = bin <= p / 2 ? bin : p - bin;
  const double hz = static_cast<double>(k) * ref.plan.sampleRate / static_cast<double>(p);
  // A P-point transform of the recorded response holds that many samples of noise.
  return static_cast<double>(ref.plan.responseSamples()) *
         psdAt(noisePsd, hz, ref.plan.sampleRate) * inverseNorm(ref, k);
}

double impulseNoiseVariance(const SweepReference& ref, const SignalVector& noisePsd,
                            size_t fromBin) {
  if (noisePsd.empty()) return 0.0;
  // The noise through the inverse filter: sum over bins of S |G|^2 / P (Parseval).
  double sum = 0.0;
  const size_t p = ref.size;
  for (size_t k = fromBin; k <= p / 2; ++k) {
    const double hz = static_cast<double>(k) * ref.plan.sampleRate / static_cast<double>(p);
    // Each bin but 0 and P/2 stands for its mirror too.
    const double both = k == 0 || 2 * k == p ? 1.0 : 2.0;
    sum += both * psdAt(noisePsd, hz, ref.plan.sampleRate) * inverseNorm(ref, k);
  }
  return sum / static_cast<double>(p);
}

ClipReport detectClipping(const SignalVector& recording) {
  ClipReport r;
  for (double v : recording) r.peak = std::max(r.peak, std::abs(v));
  r.nearFullScale = r.peak >= std::pow(10.0, kNearFullScaleDb / 20.0);
  if (r.peak <= 0.0) return r;
  const double extreme = kFlatWithin * r.peak;
  size_t run = 1;
  for (size_t i = 1; i <= recording.size(); ++i) {
    const bool same = i < recording.size() && recording[i] == recording[i - 1] &&
                      std::abs(recording[i]) >= extreme;
    if (same) {
      ++run;
    } else {
      if (run >= kFlatRun) ++r.flatRuns;
      run = 1;
    }
  }
  return r;
}

namespace {

// The recorded response, from the sweep's first sample on for the
// response's length (or as much of it as is recorded), zero-padded to P.
SignalVector paddedResponse(const SweepReference& ref, const SignalVector& recording) {
  const SweepPlan& plan = ref.plan;
  const size_t begin = std::min<size_t>(recording.size(), plan.leadSamples);
  const size_t end = std::min(recording.size(), begin + plan.responseSamples());
  SignalVector padded;
  padded.reserve(ref.size);
  padded.assign(recording.begin() + static_cast<std::ptrdiff_t>(begin),
                recording.begin() + static_cast<std::ptrdiff_t>(end));
  padded.resize(ref.size, 0.0);
  return padded;
}

// That response deconvolved; its samples serve as the transform's second buffer.
ComplexVector deconvolved(const SweepReference& ref, SignalVector&& padded) {
  ComplexVector y = realFft(std::move(padded));
  for (size_t k = 0; k < y.size(); ++k) y[k] *= inverseAt(ref, k);
  return y;
}

}  // namespace

namespace {

// Where H2..H5 lie in the circular response whose direct sound is at
// `latency`: harmonic k sits sweepRate() * ln(k) before it, and each gets
// the time up to halfway to its neighbours.
struct HarmonicWindow {
  long long first;  // may lie before sample 0: circularly
  size_t length;
};
std::array<HarmonicWindow, 4> harmonicWindows(const SweepPlan& plan, double latency) {
  const double rate = plan.sweepRate();
  std::array<HarmonicWindow, 4> windows;
  for (int k = 2; k <= 5; ++k) {
    const double dk = static_cast<double>(k);
    const double centre = latency - rate * std::log(dk);
    const double before = 0.5 * rate * std::log((dk + 1.0) / dk);
    const double after = 0.5 * rate * std::log(dk / (dk - 1.0));
    windows[static_cast<size_t>(k - 2)] = {static_cast<long long>(std::floor(centre - before)),
                                           static_cast<size_t>(std::ceil(before + after))};
  }
  return windows;
}

}  // namespace

PassAnalysis analyzePass(const SweepReference& ref, const SignalVector& recording, uint32_t from) {
  return analyzePass(ref, SignalVector(recording), from);
}

PassAnalysis analyzePass(const SweepReference& ref, SignalVector&& recording, uint32_t from) {
  const SweepPlan& plan = ref.plan;
  if (recording.size() < plan.totalSamples())
    throw std::invalid_argument("analyzePass: recording shorter than the plan");
  PassAnalysis a;
  a.clip = detectClipping(recording);
  a.noisePsd = leadInNoise(plan, recording);
  const uint32_t response = plan.responseSamples();
  {
    // The recording gone once its padded response is made, which the
    // transform spends; the response's own samples come from the spectrum
    // spent on them, and the spectrum is made again from them. So the
    // largest moment holds two buffers of P beside the inverse, not three
    // and the recording.
    SignalVector padded = paddedResponse(ref, recording);
    recording = SignalVector();
    SignalVector h = inverseTransform(deconvolved(ref, std::move(padded)));
    a.peakIndex = static_cast<uint32_t>(peakOf(h, std::min(from, response - 1), response));
    a.peak = std::abs(h[a.peakIndex]);
    for (uint32_t i = 0; i < std::min(from, response); ++i)
      a.earlyPeak = std::max(a.earlyPeak, std::abs(h[i]));
    const double floorRms = rmsOf(h, response, ref.size - plan.sweepSamples);
    a.floorDb = a.peak > 0.0 ? toDb(floorRms / a.peak) : 0.0;
    // From H5's window's start to H2's end, run through the harmonics'
    // high-pass from a quarter second before.
    const auto windows = harmonicWindows(plan, static_cast<double>(a.peakIndex));
    const auto p = static_cast<long long>(ref.size);
    const long long from5 = windows[3].first;
    const long long to2 = windows[0].first + static_cast<long long>(windows[0].length);
    const auto warm = static_cast<long long>(plan.sampleRate / 4.0);
    Biquad first = highPassSection(kHarmonicHighPassHz, plan.sampleRate);
    Biquad second = first;
    double energy = 0.0;
    for (long long i = from5 - warm; i < to2; ++i) {
      const double v = second.process(first.process(h[static_cast<size_t>(((i % p) + p) % p)]));
      if (i >= from5) energy += v * v;
    }
    if (a.peak > 0.0 && to2 > from5)
      a.harmonicDb = toDb(std::sqrt(energy / static_cast<double>(to2 - from5)) / a.peak);
    if (a.peak > 0.0) a.leadDb = toDb(std::sqrt(impulseNoiseVariance(ref, a.noisePsd, 0)) / a.peak);
    a.spectrum = realFft(std::move(h));
  }

  // Band envelopes from the analytic signal of each octave (raised-cosine
  // edges at half an octave), moved down by the band's lowest bin: its
  // magnitude is the same, and a transform of the band's width samples it
  // every `step` samples, far finer than an arrival needs. A band wider than
  // kEnvelopePart bins comes in parts: part r holds the samples j = parts j'
  // + r, from the band's bins i turned by e^(2 pi i i r / width) and folded
  // modulo the part's length, so that a 60 s sweep's envelopes take a
  // transform of 1 MB, not one of a spectrum's size. Bands 30 dB below the
  // strongest carry no timing worth trusting.
  const double hzPerBin = plan.sampleRate / ref.size;
  struct Band {
    double hz, energy, arrival;
  };
  std::vector<Band> bands;
  for (double fc = 125.0; fc <= 8000.0; fc *= 2.0) {
    const auto lo = static_cast<size_t>(std::ceil(fc / 2.0 / hzPerBin));
    const auto hi =
        std::min<size_t>(static_cast<size_t>(std::floor(fc * 2.0 / hzPerBin)), ref.size / 2 - 1);
    const uint32_t width = nextPowerOf2(uint64_t{hi - lo + 1});
    const uint32_t part = std::min(width, kEnvelopePart);
    const uint32_t parts = width / part;
    const size_t step = ref.size / width;
    const size_t start = (from + step - 1) / step;
    double energy = 0.0;
    SignalVector weights(hi - lo + 1);
    for (size_t k = lo; k <= hi; ++k) {
      const double octaves = std::log2(static_cast<double>(k) * hzPerBin / fc);
      weights[k - lo] = 2.0 * (0.5 * (1.0 + std::cos(kPi * octaves)));
    }
    // The earliest of the loudest samples, as a scan in time order finds it.
    size_t at = start;
    double loudest = -1.0;
    ComplexVector z(part);
    for (uint32_t r = 0; r < parts; ++r) {
      std::fill(z.begin(), z.end(), std::complex<double>(0.0));
      std::complex<double> turn = 1.0;
      const std::complex<double> by = std::polar(1.0, 2.0 * kPi * r / width);
      for (size_t k = lo; k <= hi; ++k) {
        const size_t i = k - lo;
        const std::complex<double> v = weights[i] * a.spectrum[k];
        if (r == 0) energy += std::norm(v);
        // Each turn from its own angle now and then, so that the product's
        // rounding cannot build up over a band.
        if (i % 256 == 0)
          turn =
              std::polar(1.0, 2.0 * kPi * static_cast<double>((uint64_t{i} * r) % width) / width);
        z[i % part] += parts == 1 ? v : v * turn;
        turn *= by;
      }
      complexFft(z.data(), part, true);
      for (size_t jp = 0; jp < part; ++jp) {
        const size_t j = jp * parts + r;
        if (j < start || j * step >= response) continue;
        const double e = std::norm(z[jp]);
        if (e > loudest || (e == loudest && j < at)) {
          loudest = e;
          at = j;
        }
      }
    }
    bands.push_back(
        {fc, energy, static_cast<double>(at * step) - static_cast<double>(a.peakIndex)});
  }
  double strongest = 0.0;
  for (const Band& b : bands) strongest = std::max(strongest, b.energy);
  for (const Band& b : bands) {
    if (b.energy < strongest * kQuietBand) continue;
    // Measured against the band's limit: half as strict below 500 Hz.
    const auto weight = [](const Band& x) {
      return std::abs(x.arrival) / (x.hz < 500.0 ? 2.0 : 1.0);
    };
    if (weight(b) > weight({a.worstArrivalHz, 0.0, a.worstArrival})) {
      a.worstArrival = b.arrival;
      a.worstArrivalHz = b.hz;
    }
  }
  return a;
}

namespace {

// Sample i of the circular response h, for any integer i.
double circularAt(const SignalVector& h, long long i) {
  const auto p = static_cast<long long>(h.size());
  return h[static_cast<size_t>(((i % p) + p) % p)];
}

struct Arrival {
  long long sample;  // the largest |h| of the response
  double at;         // the direct sound between samples, near it
};

Arrival arrivalIn(const SignalVector& h, uint32_t response) {
  long long at = 0;
  for (long long i = 0; i < static_cast<long long>(response); ++i)
    if (std::abs(circularAt(h, i)) > std::abs(circularAt(h, at))) at = i;
  // The maximum of the band-limited (windowed-sinc) reconstruction within a
  // sample of the peak.
  auto between = [&](double t) {
    const auto centre = static_cast<long long>(std::floor(t));
    double sum = 0.0;
    for (long long j = centre - kSincBefore; j <= centre + kSincAfter; ++j) {
      const double u = t - static_cast<double>(j);
      const double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
      const double w = 0.5 * (1.0 + std::cos(kPi * u / kSincWindow));
      sum += circularAt(h, j) * sinc * w;
    }
    return std::abs(sum);
  };
  double lo = static_cast<double>(at) - 1.0;
  double hi = static_cast<double>(at) + 1.0;
  const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
  for (int i = 0; i < kGoldenSteps; ++i) {
    const double m1 = hi - golden * (hi - lo);
    const double m2 = lo + golden * (hi - lo);
    if (between(m1) < between(m2)) {
      lo = m1;
    } else {
      hi = m2;
    }
  }
  return {at, 0.5 * (lo + hi)};
}

// Below the sweep's first frequency the sweep played almost nothing, so the
// inverse lifts the recording's noise there by up to 80 dB, a slow wander
// under the whole response. Each bin there is drawn toward the response's
// continuation from the octave above, by a Wiener weight that keeps it as
// measured as far as its noise is well below the response. The lead-in's
// 0.25 s cannot resolve the lowest few hertz, where noise is seldom white:
// where it shows noise at all, the bin's own departure from the
// continuation counts as noise too. A clean recording (a digital loopback,
// a plugin rendered offline: a silent lead-in) keeps every bin as measured,
// bit for bit. Returns the response's noise variance afterwards.
double quietBelowSweep(const SweepReference& ref, ComplexVector& spectrum,
                       const SignalVector& noisePsd) {
  const SweepPlan& plan = ref.plan;
  const size_t p = pointsOf(spectrum);
  const double dp = static_cast<double>(p);
  const double hzPerBin = plan.sampleRate / dp;
  const auto first = static_cast<size_t>(std::ceil(plan.f1 / hzPerBin));
  if (noisePsd.empty() || first == 0) return 0.0;
  // A lead-in without noise below the sweep leaves every bin as it is.
  bool noisy = false;
  for (size_t k = 0; k < first && !noisy; ++k) noisy = noiseAtBin(ref, noisePsd, k) > 0.0;
  if (!noisy) return impulseNoiseVariance(ref, noisePsd, first);
  const auto octaveTop = static_cast<size_t>(std::floor(2.0 * plan.f1 / hzPerBin));
  // The continuation: the octave above's mean at the direct sound's delay.
  // The response comes from the spectrum spent on it, and the spectrum is
  // made again from it: a transform more, where a copy would hold two more
  // buffers of the spectrum's size at the measurement's peak.
  SignalVector h = inverseTransform(std::move(spectrum));
  const double delay = arrivalIn(h, plan.responseSamples()).at;
  spectrum = realFft(std::move(h));
  const auto delayed = [&](size_t k) {
    return std::polar(1.0, -2.0 * kPi * static_cast<double>(k) * delay / dp);
  };
  std::complex<double> mean = 0.0;
  for (size_t k = first; k <= octaveTop; ++k) mean += spectrum[k] * std::conj(delayed(k));
  mean /= static_cast<double>(octaveTop - first + 1);
  const double level = std::norm(mean);
  const auto continued = [&](size_t k) {
    return k == 0 ? std::complex<double>(mean.real()) : mean * delayed(k);
  };
  // Each bin's departure from it as recording-side power, which is smooth
  // where the lifted response is not.
  std::vector<double> departure(first + static_cast<size_t>(kDepartureBins));
  for (size_t k = 0; k < departure.size(); ++k)
    departure[k] = std::norm(spectrum[k] - continued(k)) / std::max(1e-300, inverseNorm(ref, k));
  double kept = 0.0;
  for (size_t k = 0; k < first; ++k) {
    const double lead = noiseAtBin(ref, noisePsd, k);
    if (!(lead > 0.0)) continue;
    double sum = 0.0;
    for (long long j = -kDepartureBins; j <= kDepartureBins; ++j)
      sum += departure[static_cast<size_t>(std::llabs(static_cast<long long>(k) + j))];
    const double departs = inverseNorm(ref, k) * sum / static_cast<double>(2 * kDepartureBins + 1);
    // Where the lead-in shows noise at all, any departure is taken for noise.
    const double noise = lead > kNoiseSeen * level ? std::max(lead, departs) : lead;
    const double w = level / (level + kKeepBelowSweep * noise);
    spectrum[k] = w * spectrum[k] + (1.0 - w) * continued(k);
    kept += (k == 0 ? 1.0 : 2.0) * w * w * noise;
  }
  // noiseAtBin's |bin|^2 to the response's variance (Parseval, and the
  // recording's length in it).
  return kept / (static_cast<double>(plan.responseSamples()) * dp) +
         impulseNoiseVariance(ref, noisePsd, first);
}

// What a stationary noise, `psd` per sample at each frequency, gives a
// window's DTFT at each of `freqs` (power): its spectrum seen through the
// window's own power response, main lobe and sidelobes, so that a strong
// line nearby (a hum, a whine) counts where its leakage lands. The noise
// below `lowestHz` is left out.
template <typename Psd>
SignalVector noiseThroughWindow(const SignalVector& window, const SignalVector& freqs,
                                double sampleRate, double lowestHz, Psd psd) {
  const size_t m = nextPowerOf2(uint64_t{kWindowOversampling} * window.size());
  ComplexVector z(m / 2 + 1);
  realFftPadded(window.data(), window.size(), static_cast<uint32_t>(m), z.data());
  const auto span =
      static_cast<long long>(std::min<size_t>(m / 2, kWindowOversampling * kWindowLobes));
  const double step = sampleRate / static_cast<double>(m);
  SignalVector out(freqs.size(), 0.0);
  for (size_t i = 0; i < freqs.size(); ++i) {
    double sum = 0.0;
    for (long long j = -span; j <= span; ++j) {
      double hz = std::abs(freqs[i] + static_cast<double>(j) * step);
      if (hz > sampleRate / 2.0) hz = sampleRate - hz;
      if (hz < lowestHz) continue;
      // A real window's power response is even in frequency.
      sum += psd(hz) * std::norm(z[static_cast<size_t>(std::llabs(j))]);
    }
    out[i] = sum / static_cast<double>(m);
  }
  return out;
}

// The lead-in's bins that hold a line (a hum, a whine): a local maximum
// kLineAbove over its neighbourhood's median, and its main lobe.
std::vector<bool> linesIn(const SignalVector& psd) {
  std::vector<bool> line(psd.size(), false);
  const auto n = static_cast<long long>(psd.size());
  for (long long j = 1; j + 1 < n; ++j) {
    if (!(psd[static_cast<size_t>(j)] >= psd[static_cast<size_t>(j - 1)] &&
          psd[static_cast<size_t>(j)] >= psd[static_cast<size_t>(j + 1)]))
      continue;
    std::vector<double> around;
    for (long long i = j - kLineNeighbours; i <= j + kLineNeighbours; ++i)
      if (i >= 0 && i < n && std::abs(i - j) > kLineLobe)
        around.push_back(psd[static_cast<size_t>(i)]);
    std::nth_element(around.begin(),
                     around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2), around.end());
    if (!(psd[static_cast<size_t>(j)] > kLineAbove * around[around.size() / 2])) continue;
    for (long long i = std::max(0LL, j - kLineLobe); i <= std::min(n - 1, j + kLineLobe); ++i)
      line[static_cast<size_t>(i)] = true;
  }
  return line;
}

}  // namespace

namespace {

// deconvolve() of a recording that may end early: what is missing is silence.
Deconvolved deconvolveSoFar(const SweepReference& ref, const SignalVector& recording) {
  const SweepPlan& plan = ref.plan;
  const uint32_t response = plan.responseSamples();
  ComplexVector spectrum = deconvolved(ref, paddedResponse(ref, recording));
  const double lifted = quietBelowSweep(ref, spectrum, leadInNoise(plan, recording));
  Deconvolved d;
  d.ir = inverseTransform(std::move(spectrum));
  const double gap = rmsOf(d.ir, response, ref.size - plan.sweepSamples);
  d.noiseRms = std::sqrt(std::max(gap * gap, lifted));
  return d;
}

}  // namespace

Deconvolved deconvolve(const SweepReference& ref, const SignalVector& recording) {
  if (recording.size() < ref.plan.totalSamples())
    throw std::invalid_argument("deconvolve: recording shorter than the plan");
  return deconvolveSoFar(ref, recording);
}

DecayView::DecayView(const SweepReference& ref, size_t lags) : ref_(ref), lags_(lags) {}

const Deconvolved& DecayView::look(const SignalVector& recorded) {
  const SweepPlan& plan = ref_.plan;
  const size_t p = ref_.size;
  const size_t response = plan.responseSamples();
  const size_t lead = plan.leadSamples;
  const size_t now = std::min(response, recorded.size() > lead ? recorded.size() - lead : 0);
  if (taken_ == 0) {
    if (recorded.size() >= lead) {
      // Read where it stands (its response ends at lead + now): a copy
      // padded to the frame would hold the recording twice at the look's peak.
      view_ = deconvolveSoFar(ref_, recorded);
    } else {
      SignalVector padded(plan.totalSamples(), 0.0);
      std::copy(recorded.begin(), recorded.end(), padded.begin());
      view_ = deconvolveSoFar(ref_, padded);
    }
    view_.ir.resize(lags_);
    view_.ir.shrink_to_fit();
    taken_ = std::max<size_t>(now, 1);
    // The inverse filter above the sweep's start, over the circular lags
    // n - m that the later stretches (m from taken_ on) put into lags n <
    // lags_: from 1 - response to lags_ - 1 - taken_.
    ComplexVector above(ref_.inverse.begin(), ref_.inverse.end());
    const auto first =
        static_cast<size_t>(std::ceil(plan.f1 / (plan.sampleRate / static_cast<double>(p))));
    for (size_t k = 0; k < std::min(first, above.size()); ++k) above[k] = 0.0;
    const SignalVector g = inverseTransform(std::move(above));
    inverse_.resize(response - taken_ + lags_ - 1);
    for (size_t t = 0; t < inverse_.size(); ++t) inverse_[t] = g[(p - response + 1 + t) % p];
    return view_;
  }
  if (now <= taken_) return view_;
  // The stretch u = recording[taken_, now) adds to lag n the sum over j of
  // u[j] g(n - taken_ - j), g(k) = inverse_[k + response - 1]: a convolution
  // of u with the inverse's lags from 1 - len - taken_ on.
  const size_t len = now - taken_;
  const size_t offset = response - len - taken_;  // inverse_'s index of g(1 - len - taken_)
  const size_t reach = len + lags_ - 1;           // v: what the convolution needs of g
  const uint32_t n = nextPowerOf2(uint64_t{len} + reach);
  ComplexVector u(n / 2 + 1);
  ComplexVector v(n / 2 + 1);
  realFftPadded(recorded.data() + lead + taken_, len, n, u.data());
  realFftPadded(inverse_.data() + offset, std::min(reach, inverse_.size() - offset), n, v.data());
  for (size_t k = 0; k < u.size(); ++k) u[k] *= v[k];
  const SignalVector added = inverseTransform(u);
  for (size_t i = 0; i < lags_; ++i) view_.ir[i] += added[i + len - 1];
  taken_ = now;
  return view_;
}

double estimateDelay(const ComplexVector& reference, const ComplexVector& spectrum,
                     double sampleRate) {
  const size_t p = pointsOf(spectrum);
  ComplexVector cross(spectrum.size());
  for (size_t k = 0; k < cross.size(); ++k) cross[k] = spectrum[k] * std::conj(reference[k]);
  // The peak is sought in the band the phase slope refines it over: below
  // it, the noise the inverse lifts below the sweep's start outweighs the
  // response and put the peak anywhere (rumble made passes that differed by
  // their noise alone seem to depart at a hundred hertz).
  ComplexVector band = cross;
  const double hzPerBin = sampleRate / static_cast<double>(p);
  for (size_t k = 0; k < band.size(); ++k) {
    const auto hz = static_cast<double>(k) * hzPerBin;
    if (hz < kDelayLowHz || hz > kDelayHighHz) band[k] = 0.0;
  }
  const SignalVector c = inverseTransform(std::move(band));
  const size_t at = peakOf(c, 0, p);
  double delay =
      at >= p / 2 ? static_cast<double>(at) - static_cast<double>(p) : static_cast<double>(at);
  for (int i = 0; i < 3; ++i)
    delay += phaseSlope(cross, delay, kDelayLowHz, kDelayHighHz, hzPerBin);
  return delay;
}

void advanceSpectrum(ComplexVector& spectrum, double delay) {
  const size_t p = pointsOf(spectrum);
  const double dp = static_cast<double>(p);
  for (size_t k = 0; k < spectrum.size(); ++k) {
    if (2 * k == p) {
      // The Nyquist bin of a real signal stays real: the mean of its two turns.
      spectrum[k] *= std::cos(kPi * delay);
    } else {
      spectrum[k] *= std::polar(1.0, 2.0 * kPi * static_cast<double>(k) * delay / dp);
    }
  }
}

Departure compareSpectra(const ComplexVector& a, const ComplexVector& others,
                         const SignalVector& grid, const SweepReference& ref,
                         const SignalVector& noisePsd, double count, bool othersHoldA) {
  const double hzPerBin = ref.plan.sampleRate / static_cast<double>(pointsOf(others));
  const double share = 1.0 / count;
  const double half = std::exp2(1.0 / 12.0);
  Departure worst;
  for (double g : grid) {
    if (g < 100.0 || g > 10000.0) continue;
    const auto lo = static_cast<size_t>(std::ceil(g / half / hzPerBin));
    const auto hi =
        std::min(others.size() - 1, static_cast<size_t>(std::floor(g * half / hzPerBin)));
    double diff = 0.0;
    double power = 0.0;
    double noise = 0.0;
    for (size_t k = lo; k <= hi; ++k) {
      const std::complex<double> b = (othersHoldA ? others[k] - a[k] : others[k]) * share;
      diff += std::norm(a[k] - b);
      power += std::norm(b);
      if (!noisePsd.empty()) noise += noiseAtBin(ref, noisePsd, k);
    }
    // A band's sum of noise has about one standard deviation per square root of its bins.
    const double bins = static_cast<double>(hi >= lo ? hi - lo + 1 : 1);
    const double unexplained = diff - noise * (1.0 + 5.0 / std::sqrt(bins));
    const double db =
        power > 0.0 ? (unexplained > 0.0 ? toDb(std::sqrt(unexplained / power)) : kDbFloor) : 0.0;
    if (db > worst.db) worst = {db, g};
  }
  return worst;
}

double findArrival(const SweepReference& ref, const ComplexVector& spectrum) {
  return arrivalIn(inverseTransform(spectrum), ref.plan.responseSamples()).at;
}

TimingSplit splitTimingReference(ComplexVector& spectrum, size_t lead, size_t harmonics,
                                 double margin, double heard) {
  SignalVector h = inverseTransform(spectrum);
  const size_t p = h.size();
  // The timing channel's response and decay lie before the measured one's
  // harmonics; its own harmonics at the circle's end.
  const size_t timingEnd = lead - harmonics;
  const Arrival timing = arrivalIn(h, static_cast<uint32_t>(timingEnd));
  const double timingPeak = std::abs(h[static_cast<size_t>(timing.sample)]);
  size_t measuredAt = timingEnd;
  for (size_t i = timingEnd; i + harmonics < p; ++i)
    if (std::abs(h[i]) > std::abs(h[measuredAt])) measuredAt = i;
  const double measuredPeak = std::abs(h[measuredAt]);
  // Each direct sound within 40 dB of the other (the measured one: or over
  // the noise), or one of them was not there.
  if (!timingHeard(timingPeak, measuredPeak, 0.0)) return TimingSplit::TimingUnheard;
  if (!timingHeard(measuredPeak, timingPeak, heard)) return TimingSplit::MeasuredUnheard;
  const double shift = timing.at + static_cast<double>(lead) - margin;
  if (static_cast<double>(measuredAt) < shift) return TimingSplit::MeasuredEarly;
  std::fill(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(timingEnd), 0.0);
  std::fill(h.end() - static_cast<std::ptrdiff_t>(harmonics), h.end(), 0.0);
  spectrum = realFft(h);
  advanceSpectrum(spectrum, shift);
  return TimingSplit::Done;
}

namespace {

SweepResult finishAverage(const SweepReference& ref, ComplexVector& spectrum,
                          const SignalVector& noisePsd, bool spend) {
  const SweepPlan& plan = ref.plan;
  const double lifted = quietBelowSweep(ref, spectrum, noisePsd);
  // A spectrum the caller keeps is made again from the response at the
  // end: a transform more, where a copy would hold two more buffers of its
  // size at the measurement's peak.
  SignalVector h = inverseTransform(std::move(spectrum));
  const size_t p = h.size();
  const auto sample = [&](long long i) { return circularAt(h, i); };
  const uint32_t response = plan.responseSamples();
  SweepResult r;
  const Arrival arrival = arrivalIn(h, response);
  const long long at = arrival.sample;
  const double peak = std::abs(sample(at));
  r.latency = arrival.at;

  const auto end = static_cast<size_t>(
      std::clamp<long long>(at + 1 + plan.tailSamples, 1, static_cast<long long>(response)));
  r.ir.assign(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(end));

  double pre = 0.0;
  for (long long i = 0; i + kPreGuard < at; ++i) pre = std::max(pre, std::abs(sample(i)));
  r.preEnergyDb = peak > 0.0 ? toDb(pre / peak) : 0.0;
  const double floorRms = rmsOf(h, response, p - plan.sweepSamples);
  const double floorVariance = floorRms * floorRms;
  // The gap's own spectrum: what lands there (rounding, junk the inverse
  // lifts below the sweep's lowest frequency) is seldom white.
  const SignalVector gapPsd = welch(h, response, p - plan.sweepSamples, kNoiseSegment);
  const double noiseRms = std::sqrt(std::max(lifted, floorVariance));
  r.peakToNoiseDb = peak > 0.0 ? -toDb(std::max(noiseRms, peak * kNoiseCeiling) / peak) : 0.0;
  r.noiseFloorDb = -r.peakToNoiseDb;

  const SignalVector grid = responseGrid();
  const ComplexVector linear = dtft(r.ir, grid, plan.sampleRate);
  r.response.freqs = grid;
  r.response.magnitudeDb.resize(grid.size());
  r.response.phaseDeg.resize(grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    r.response.magnitudeDb[i] = toDb(std::abs(linear[i]));
    const std::complex<double> excess =
        linear[i] * std::polar(1.0, 2.0 * kPi * grid[i] * r.latency / plan.sampleRate);
    r.response.phaseDeg[i] = std::arg(excess) * 180.0 / kPi;
  }

  // The harmonics are read from the response high-passed at
  // kHarmonicHighPassHz: the noise the inverse lifts below the sweep's start,
  // far stronger than any in band, would leak into their short windows. The
  // filter is causal and runs round the circular response from its empty
  // gap, so the linear response rings forward, never into the harmonics'
  // windows before it.
  const std::array<HarmonicWindow, 4> windows = harmonicWindows(plan, r.latency);
  // The filter's run, from the empty gap on, as offsets u from `response`;
  // only the stretch the windows read is kept.
  const auto offsetOf = [&](long long idx) {
    const auto pp = static_cast<long long>(p);
    return static_cast<size_t>((((idx - static_cast<long long>(response)) % pp) + pp) % pp);
  };
  size_t keepFrom = p;
  size_t keepTo = 0;
  for (const HarmonicWindow& w : windows) {
    for (const long long idx : {w.first, w.first + static_cast<long long>(w.length) - 1}) {
      keepFrom = std::min(keepFrom, offsetOf(idx));
      keepTo = std::max(keepTo, offsetOf(idx) + 1);
    }
  }
  SignalVector hh(keepTo > keepFrom ? keepTo - keepFrom : 0);
  {
    Biquad first = highPassSection(kHarmonicHighPassHz, plan.sampleRate);
    Biquad second = first;
    for (size_t u = 0; u < keepTo; ++u) {
      const double v = second.process(first.process(h[(response + u) % p]));
      if (u >= keepFrom) hh[u - keepFrom] = v;
    }
  }

  const std::vector<bool> lines =
      noisePsd.empty() ? std::vector<bool>(1, false) : linesIn(noisePsd);
  const double highest = std::min(plan.f2, plan.sampleRate / 2.0) * kHarmonicTop;
  r.distortion.freqs = grid;
  r.distortion.thdPercent.assign(grid.size(), 0.0);
  SignalVector harmonicPower(grid.size(), 0.0);
  std::vector<int> measured(grid.size(), 0);  // harmonics below the top at each point
  for (int k = 2; k <= 5; ++k) {
    const double dk = static_cast<double>(k);
    const long long first = windows[static_cast<size_t>(k - 2)].first;
    const size_t length = windows[static_cast<size_t>(k - 2)].length;
    const size_t taper = std::max<size_t>(1, length / kHarmonicTaper);
    SignalVector segment(length);
    SignalVector window(length);
    for (size_t n = 0; n < length; ++n) {
      const size_t kept = offsetOf(first + static_cast<long long>(n)) - keepFrom;
      double w = 1.0;
      const double edge = static_cast<double>(taper);
      if (n < taper) w = 0.5 * (1.0 - std::cos(kPi * static_cast<double>(n) / edge));
      if (length - 1 - n < taper)
        w = 0.5 * (1.0 - std::cos(kPi * static_cast<double>(length - 1 - n) / edge));
      segment[n] = w * hh[kept];
      window[n] = w;
    }
    SignalVector at_k(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) at_k[i] = grid[i] * dk;
    const ComplexVector hk = dtft(segment, at_k, plan.sampleRate);
    // What the noise alone gives the windowed segment at k f: recording
    // noise through the inverse, and what lies in the response's empty gap.
    // Below the sweep's start the noise is quieted and high-passed away.
    const double hzPerBin = plan.sampleRate / static_cast<double>(p);
    const double lineGain =
        std::max(1.0, kLineGain * static_cast<double>(length) / static_cast<double>(kNoiseSegment));
    const SignalVector noise =
        noiseThroughWindow(window, at_k, plan.sampleRate, plan.f1, [&](double hz) {
          const auto bin = std::min(p / 2, static_cast<size_t>(std::lround(hz / hzPerBin)));
          const auto segmentBin =
              std::min(lines.size() - 1,
                       static_cast<size_t>(std::lround(hz * kNoiseSegment / plan.sampleRate)));
          return noiseAtBin(ref, noisePsd, bin) / plan.responseSamples() *
                     (lines[segmentBin] ? lineGain : 1.0) +
                 psdAt(gapPsd, hz, plan.sampleRate);
        });
    SignalVector& db = r.distortion.harmonicsDb[static_cast<size_t>(k - 2)];
    db.resize(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
      const double fundamental = std::abs(linear[i]);
      if (at_k[i] > highest || !(fundamental > 0.0)) {
        db[i] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      if (std::norm(hk[i]) <= noise[i] * std::pow(10.0, kHarmonicVisibleDb / 10.0)) {
        db[i] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      db[i] = toDb(std::abs(hk[i]) / fundamental);
      harmonicPower[i] += std::norm(hk[i]);
      ++measured[i];
    }
  }
  for (size_t i = 0; i < grid.size(); ++i) {
    const double fundamental = std::abs(linear[i]);
    // No harmonic measured (above the top, or below the noise): no figure,
    // rather than a 0 % that plots as a cliff.
    r.distortion.thdPercent[i] = measured[i] > 0 && fundamental > 0.0
                                     ? 100.0 * std::sqrt(harmonicPower[i]) / fundamental
                                     : std::numeric_limits<double>::quiet_NaN();
  }
  if (!spend) spectrum = realFft(std::move(h));
  return r;
}

}  // namespace

SweepResult finishAverage(const SweepReference& ref, ComplexVector& spectrum,
                          const SignalVector& noisePsd) {
  return finishAverage(ref, spectrum, noisePsd, false);
}

SweepResult finishAverage(const SweepReference& ref, ComplexVector&& spectrum,
                          const SignalVector& noisePsd) {
  return finishAverage(ref, spectrum, noisePsd, true);
}

}  // namespace quorvex
