#include "measure/pipeline.h"

#include <algorithm>
#include <cmath>

#include "dsp/convolve.h"
#include "measure/signals.h"

namespace quorvex {
namespace detail {

void generateTestSignal(SignalVector& v, int32_t signalType, double durationSec) {
  switch (signalType) {
    case 1: generatePinkNoise(v, durationSec); break;
    case 2: generateWhiteNoise(v, durationSec); break;
    case 3: generateBandNoise(v, durationSec, 30.0, 80.0); break;
    case 4: generateBandNoise(v, durationSec, 500.0, 2000.0); break;
    case 5: generateMultitone(v, durationSec); break;
    default: generateLogSweep(v, durationSec); break;
  }
}

// Filtered signals are normalised to a peak of 0.5 without fades.
void normaliseFiltered(SignalVector& v) {
  // The peak skips non-finite samples, since an infinite one would scale the rest to 0. Below
  // 1e-12 the signal stays as it is, which avoids dividing by zero.
  double peak = 0.0;
  for (double x : v) {
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  }
  if (peak > 1e-12) {
    const double scale = 0.5 / peak;
    for (double& x : v) x *= scale;
  }
}

}  // namespace detail

std::string runMeasurement(Measurement& m, const DuplexPass& pass, const Pause& pause) {
  DuplexState& s = m.state;
  if (m.durationSec <= 0.0) return kDurationNotPositive;
  if (!sampleCountFits(m.durationSec)) return kDurationTooLong;
  if (m.averages < 1) m.averages = 1;

  detail::generateTestSignal(s.testSignal, m.signalType, m.durationSec);
  const SignalVector reference = s.testSignal;
  const auto n0 = static_cast<uint32_t>(reference.size());

  uint32_t delay = 0;
  bool warn = false;
  if (!m.filter.empty()) {
    delay = static_cast<uint32_t>((m.filter.size() - 1) / 2);
    warn = delay > n0 / 2;
    fftConvolve(s.testSignal, m.filter);
    detail::normaliseFiltered(s.testSignal);
  } else if (m.signalType != 0) {
    finishTestSignal(s.testSignal);
  }

  if (s.testSignal.empty()) return kSignalEmpty;
  if (s.testSignal.size() > UINT32_MAX) return kDurationTooLong;
  s.length = static_cast<uint32_t>(s.testSignal.size());

  SignalVector micSum(s.length, 0.0);
  SignalVector refSum(s.length, 0.0);
  for (int32_t p = 1; p <= m.averages; ++p) {
    s.mic.assign(s.length, 0.0);
    if (s.captureRef) s.ref.assign(s.length, 0.0);
    s.position = 0;
    s.finished = false;
    if (pass(s, m.outId, m.inId) != 0) return kHardwareError;
    for (uint32_t j = 0; j < s.length; ++j) micSum[j] += s.mic[j];
    if (s.captureRef) {
      for (uint32_t j = 0; j < s.length; ++j) refSum[j] += s.ref[j];
    }
    if (p != m.averages) pause(std::chrono::milliseconds(800));
  }

  const auto count = static_cast<double>(m.averages);
  s.mic = std::move(micSum);
  for (double& x : s.mic) x /= count;
  if (s.captureRef) {
    s.ref = std::move(refSum);
    for (double& x : s.ref) x /= count;
  } else {
    s.ref.clear();
  }

  if (delay > 0 && s.mic.size() > delay) {
    s.mic.erase(s.mic.begin(), s.mic.begin() + delay);
    if (s.captureRef && s.ref.size() > delay) s.ref.erase(s.ref.begin(), s.ref.begin() + delay);
  }

  if (m.signalType == 0) {
    fftDeconvolve(s.mic, reference, 1e-6);
    if (s.captureRef) fftDeconvolve(s.ref, reference, 1e-6);
  }

  m.firDelay = delay;
  m.preRoll = delay;
  m.postRoll = delay;
  m.sweepLen = n0;
  m.warned = warn;
  m.sampleRate = 48000;
  return {};
}


}  // namespace quorvex
