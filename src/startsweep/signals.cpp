#include "startsweep/signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "dsp/biquad.h"
#include "dsp/sweep.h"

// The formulas below are written in a fixed evaluation order so that every
// build produces the same samples bit for bit; do not regroup them.

namespace quorvex {

namespace {

constexpr double kMeasureRate = kStreamRate;
constexpr double kSampleLimit = 4294967296.0;  // 2^32
constexpr double kSweepFade = 2400.0;          // 50 ms
constexpr double kSweepPeak = 0.707;
constexpr std::size_t kFinishFade = 2400;
constexpr std::size_t kTones = 32;
constexpr double kRandMax = 32767.0;

// Never seeded: a fresh thread starts from 1.
thread_local uint32_t randomState = 1;

// Uniform in [-1, 1] from one draw.
double drawUniform() { return (static_cast<double>(randomSource()) / kRandMax) * 2.0 - 1.0; }

}  // namespace

uint32_t sampleCount(double durationSec) {
  const double product = durationSec * kMeasureRate;
  if (!(product > 0.0)) {
    return 0;  // NaN, zero or negative
  }
  if (product >= kSampleLimit) {
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(product);
}

bool sampleCountFits(double durationSec) { return !(durationSec * kMeasureRate >= kSampleLimit); }

int randomSource() {
  randomState = randomState * 214013u + 2531011u;
  return static_cast<int>((randomState >> 16) & 0x7FFFu);
}

void generateLogSweep(SignalVector& v, double durationSec) {
  ExponentialSweep sweep;
  sweep.durationSec = durationSec;
  sweep.samples = sampleCount(durationSec);
  sweep.sampleRate = kMeasureRate;
  sweep.lnRatio = std::log(2160.0);   // ln(21600 Hz / 10 Hz)
  sweep.twoPiF1 = 62.83185307179586;  // 2 pi * 10 Hz
  sweep.peak = kSweepPeak;
  sweep.fade = ExponentialSweep::Fade::QuarterSine;
  sweep.fadeIn = kSweepFade;
  sweep.fadeOut = kSweepFade;
  v = exponentialSweep(sweep);
}

void generatePinkNoise(SignalVector& v, double durationSec) {
  v.assign(sampleCount(durationSec), 0.0);
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0, b4 = 0.0, b5 = 0.0, b6 = 0.0;
  for (double& sample : v) {
    const double u = drawUniform();
    b0 = 0.99886 * b0 + 0.0555179 * u;
    b1 = 0.99332 * b1 + 0.0750759 * u;
    b2 = 0.969 * b2 + 0.153852 * u;
    b3 = 0.8665 * b3 + 0.3104856 * u;
    b4 = 0.55 * b4 + 0.5329522 * u;
    b5 = -0.7616 * b5 - 0.016898 * u;
    // b6 still holds the previous sample's term: a one-sample delay.
    sample = 0.1 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362 * u);
    b6 = 0.115926 * u;
  }
}

void generateWhiteNoise(SignalVector& v, double durationSec) {
  v.assign(sampleCount(durationSec), 0.0);
  for (double& sample : v) {
    sample = 0.5 * drawUniform();
  }
}

namespace detail {

double clampBandEdge(double hz) {
  if (hz < kMinBandEdge) {
    return kMinBandEdge;
  }
  if (hz > kMaxBandEdge) {
    return kMaxBandEdge;
  }
  return hz;
}

}  // namespace detail

void generateBandNoise(SignalVector& v, double durationSec, double lowHz, double highHz) {
  generatePinkNoise(v, durationSec);
  const double low = detail::clampBandEdge(lowHz);
  const double high = detail::clampBandEdge(highHz);
  std::array<Biquad, 4> sections = {
      highPassSection(low, kMeasureRate), highPassSection(low, kMeasureRate),
      lowPassSection(high, kMeasureRate), lowPassSection(high, kMeasureRate)};
  for (double& sample : v) {
    double x = sample;
    for (Biquad& section : sections) {
      x = section.process(x);
    }
    sample = x;
  }
  finishTestSignal(v);
}

void generateMultitone(SignalVector& v, double durationSec) {
  const uint32_t n = sampleCount(durationSec);
  v.assign(n, 0.0);
  std::array<double, kTones> freqHz{};
  std::array<double, kTones> phase{};  // radians
  for (std::size_t k = 0; k < kTones; ++k) {
    // The frequency comes before its tone's draw; the draw order fixes the phases.
    freqHz[k] = 20.0 * std::pow(1000.0, static_cast<double>(k) / 31.0);
    phase[k] = (static_cast<double>(randomSource()) / kRandMax) * kTwoPi;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kMeasureRate;
    double sum = 0.0;
    for (std::size_t k = 0; k < kTones; ++k) {
      sum += std::sin(freqHz[k] * kTwoPi * t + phase[k]);
    }
    v[i] = sum;
  }
  finishTestSignal(v);
}

void finishTestSignal(SignalVector& v) {
  if (v.empty()) {
    return;
  }
  double peak = 0.0;
  for (double& sample : v) {
    if (!std::isfinite(sample)) {
      sample = 0.0;
    }
    peak = std::max(peak, std::fabs(sample));
  }
  if (peak > 1e-12) {
    const double scale = 0.5 / peak;
    for (double& sample : v) {
      sample *= scale;
    }
  }
  const std::size_t n = v.size();
  const std::size_t fade = n > 2 * kFinishFade ? kFinishFade : n / 2;
  if (fade == 0) {
    return;
  }
  // n >= 2 * fade, so the two fades never overlap.
  const double fadeLen = static_cast<double>(fade);
  for (std::size_t i = 0; i < fade; ++i) {
    v[i] *= std::sin(static_cast<double>(i) * (kPi / 2.0) / fadeLen);
  }
  for (std::size_t i = n - fade; i < n; ++i) {
    v[i] *= std::sin(static_cast<double>(n - i) * (kPi / 2.0) / fadeLen);
  }
}

}  // namespace quorvex
