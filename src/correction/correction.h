#pragma once

// Room correction: a measured magnitude response brought toward a target
// curve, either as an FIR (minimum, linear or mixed phase) or as a handful of
// cookbook biquads. Responses are (freqs, dB) pairs on any ascending grid of
// positive frequencies, read between points by linear interpolation in
// log-frequency and held flat beyond the ends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// What the correction aims at. Flat and House are shapes: House is a gentle
// downward tilt with a bass rise, as most listeners prefer in a room.
struct TargetCurve {
  enum class Kind { Shape, Points };
  Kind kind = Kind::Shape;
  double tiltDbPerOctave = 0.0;  // about 1 kHz
  double bassDb = 0.0;           // bassDb / (1 + (f / bassHz)^2) on top of the tilt
  double bassHz = 100.0;
  SignalVector freqs;  // Points: the curve itself
  SignalVector db;
  double at(double hz) const;
};
inline constexpr double kHouseTiltDbPerOctave = -0.5;
inline constexpr double kHouseBassDb = 6.0;
inline constexpr double kHouseBassHz = 120.0;
TargetCurve houseTarget();

enum class CorrectionPhase { Minimum, Linear, Mixed };

struct CorrectionRequest {
  SignalVector freqs;
  SignalVector magnitudeDb;
  SignalVector phaseDeg;  // the measured phase (delay removed); needed for Mixed only
  double sampleRate = 48000.0;
  uint32_t taps = 32768;
  CorrectionPhase phase = CorrectionPhase::Minimum;
  TargetCurve target;
  double lowHz = 20.0;  // the range corrected; outside it the correction fades
  double highHz = 20000.0;
  double maxBoostDb = 6.0;
  double maxCutDb = 24.0;
  double smoothing = 1.0 / 12.0;  // octaves; 0 for none
  double mixedBelowHz = 300.0;    // Mixed: excess phase corrected below this
};

// Outside the range the correction goes to 0 dB over a third of an octave.
inline constexpr double kRangeFadeOctaves = 1.0 / 3.0;
// Mixed phase: the filter's main peak sits this long after its first tap,
// which bounds what rings before it.
inline constexpr double kMixedPreRingSec = 0.025;

struct CorrectionResult {
  SignalVector fir;
  uint32_t delaySamples = 0;  // where the filter's main peak is meant to be
  double preampDb = 0.0;      // <= 0: keeps any full-scale sine below full scale after fir
  SignalVector targetDb;      // the target at freqs, level-matched to the measurement
  SignalVector predictedDb;   // the measurement with fir applied, at freqs
};

// Throws std::invalid_argument whose text starts with the option's name.
void validateCorrection(const CorrectionRequest& request);
// Validates the request first; cancelled between its steps once `cancel` is raised.
CorrectionResult designCorrection(const CorrectionRequest& request,
                                  const CancelToken* cancel = nullptr);

// Cookbook biquads (R. Bristow-Johnson's formulas), alpha = sin(w0) / (2 q).
enum class PeqType { Peaking, LowShelf, HighShelf };
struct PeqFilter {
  PeqType type = PeqType::Peaking;
  double freq = 1000.0;
  double gainDb = 0.0;
  double q = 1.0;
};
// 20 log10 |H| of one filter at hz.
double peqGainDb(const PeqFilter& filter, double hz, double sampleRate);

struct PeqRequest {
  CorrectionRequest base;  // taps, phase and mixedBelowHz are not used
  uint32_t maxFilters = 10;
  double minQ = 0.5;
  double maxQ = 10.0;
};
struct PeqResult {
  double preampDb = 0.0;
  std::vector<PeqFilter> filters;
  SignalVector targetDb;
  SignalVector predictedDb;
};
void validateFit(const PeqRequest& request);
// Validates the request first; cancelled between iterations of the fit once
// `cancel` is raised.
PeqResult fitParametricEq(const PeqRequest& request, const CancelToken* cancel = nullptr);

// The average of several responses on the grid of the first; the others are
// interpolated onto it. Power: 10 log10 of the mean power; otherwise the
// mean of the dB values.
SignalVector averageResponses(const std::vector<SignalVector>& freqs,
                              const std::vector<SignalVector>& magnitudeDb, bool power);

}  // namespace quorvex
