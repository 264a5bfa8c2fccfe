#include "startsweep/pipeline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/cancel.h"
#include "dsp/convolve.h"
#include "dsp/fft.h"
#include "startsweep/signals.h"

namespace quorvex {
namespace {

void generateTestSignal(SignalVector& v, SignalType signal, double durationSec) {
  switch (signal) {
    case SignalType::PinkNoise:
      generatePinkNoise(v, durationSec);
      break;
    case SignalType::WhiteNoise:
      generateWhiteNoise(v, durationSec);
      break;
    case SignalType::BassBand:
      generateBandNoise(v, durationSec, 30.0, 80.0);
      break;
    case SignalType::MidBand:
      generateBandNoise(v, durationSec, 500.0, 2000.0);
      break;
    case SignalType::Multitone:
      generateMultitone(v, durationSec);
      break;
    case SignalType::Sweep:
    case SignalType::Other:
      generateLogSweep(v, durationSec);
      break;
  }
}

// Filtered signals are normalised to a peak of 0.5 without fades.
void normaliseFiltered(SignalVector& v) {
  double peak = 0.0;
  for (double x : v) {
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  }
  if (peak > 1e-12) {
    const double scale = 0.5 / peak;
    for (double& x : v) x *= scale;
  }
}

}  // namespace

// Everything that would otherwise fail only after the passes have played:
// bad filters, pass counts and the sizes the transforms will need.
void checkMeasurement(const MeasurementRequest& r) {
  if (r.durationSec <= 0.0) throw std::runtime_error(kDurationNotPositive);
  if (!sampleCountFits(r.durationSec)) throw std::runtime_error(kDurationTooLong);
  const uint64_t n0 = sampleCount(r.durationSec);
  if (n0 == 0) throw std::runtime_error(kSignalEmpty);
  if (!std::isfinite(r.averagesGiven)) throw std::runtime_error(kAveragesNotFinite);
  if (r.averages > kMaxAverages || r.averagesGiven > kMaxAverages)
    throw std::runtime_error(kTooManyAverages);
  if (!r.filter.empty()) {
    if (!std::all_of(r.filter.begin(), r.filter.end(), [](double x) { return std::isfinite(x); })) {
      throw std::runtime_error(kFilterNotFinite);
    }
    if (std::all_of(r.filter.begin(), r.filter.end(), [](double x) { return x == 0.0; })) {
      throw std::runtime_error(kFilterSilent);
    }
  }
  uint64_t length = n0;
  uint64_t delay = 0;
  if (!r.filter.empty()) {
    length = n0 + r.filter.size() - 1;
    delay = (r.filter.size() - 1) / 2;
    nextPowerOf2(length);  // the convolution's transform
  }
  if (length > UINT32_MAX) throw std::runtime_error(kDurationTooLong);
  if (r.signal == SignalType::Sweep) {
    const uint64_t recorded = length > delay ? length - delay : length;
    nextPowerOf2(2 * std::max(recorded, n0));  // the deconvolution's transform
  }
}

SignalType signalTypeFromCode(int32_t code) {
  switch (code) {
    case 0:
      return SignalType::Sweep;
    case 1:
      return SignalType::PinkNoise;
    case 2:
      return SignalType::WhiteNoise;
    case 3:
      return SignalType::BassBand;
    case 4:
      return SignalType::MidBand;
    case 5:
      return SignalType::Multitone;
    default:
      return SignalType::Other;
  }
}

MeasurementResult runMeasurement(const MeasurementRequest& request, const DuplexPass& pass,
                                 const Pause& pause) {
  checkMeasurement(request);
  const int32_t averages = std::max(request.averages, int32_t{1});

  DuplexState s;
  s.captureRef = request.captureRef;
  generateTestSignal(s.testSignal, request.signal, request.durationSec);
  const SignalVector reference = s.testSignal;
  const auto n0 = static_cast<uint32_t>(reference.size());

  uint32_t delay = 0;
  bool warn = false;
  if (!request.filter.empty()) {
    delay = static_cast<uint32_t>((request.filter.size() - 1) / 2);
    warn = delay > n0 / 2;
    fftConvolve(s.testSignal, request.filter);
    normaliseFiltered(s.testSignal);
  } else if (request.signal != SignalType::Sweep) {
    finishTestSignal(s.testSignal);
  }
  s.length = static_cast<uint32_t>(s.testSignal.size());

  SignalVector micSum(s.length, 0.0);
  SignalVector refSum(s.length, 0.0);
  for (int32_t p = 1; p <= averages; ++p) {
    s.mic.assign(s.length, 0.0);
    if (s.captureRef) s.ref.assign(s.length, 0.0);
    s.position = 0;
    s.finished = false;
    pass(s, request.outId, request.inId);
    if (!s.finished) throw Cancelled();
    for (uint32_t j = 0; j < s.length; ++j) micSum[j] += s.mic[j];
    if (s.captureRef) {
      for (uint32_t j = 0; j < s.length; ++j) refSum[j] += s.ref[j];
    }
    if (p != averages && !pause(std::chrono::milliseconds(800))) throw Cancelled();
  }

  MeasurementResult result;
  const auto count = static_cast<double>(averages);
  result.mic = std::move(micSum);
  for (double& x : result.mic) x /= count;
  result.hasRef = s.captureRef;
  if (result.hasRef) {
    result.ref = std::move(refSum);
    for (double& x : result.ref) x /= count;
  }

  if (delay > 0 && result.mic.size() > delay) {
    result.mic.erase(result.mic.begin(), result.mic.begin() + delay);
    if (result.hasRef && result.ref.size() > delay) {
      result.ref.erase(result.ref.begin(), result.ref.begin() + delay);
    }
  }

  if (request.signal == SignalType::Sweep) {
    fftDeconvolve(result.mic, reference, 1e-6);
    if (result.hasRef) fftDeconvolve(result.ref, reference, 1e-6);
  }

  result.firDelay = delay;
  result.sweepLen = n0;
  result.warned = warn;
  return result;
}

}  // namespace quorvex
