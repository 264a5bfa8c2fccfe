#pragma once

// Room correction: a speaker's response at one or more seats brought
// toward a target curve, as an FIR (minimum, linear or mixed phase) or as a
// handful of cookbook biquads. The design reads impulse responses
// (SeatMeasurement) through a window that spans a number of cycles at each
// frequency; a response given as (freqs, dB) points is read as it is.
// Responses are read between points linearly in log-frequency and held flat
// beyond the ends.
//
// The correction's gain is the target less the seats' mean (power) level,
// with its boosts held to what every seat's response needs once its narrow
// dips are filled (a null that moves with the seat, or that boosting cannot
// fill, is not boosted into), within maxBoostDb and maxCutDb, and faded to
// 0 dB within a third of an octave outside the range. The filter made from
// it is measured, and its gain pulled back wherever it passes the limits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "correction/seats.h"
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

// A crossover's half carried by the filter: a subwoofer's low-pass or the
// mains' high-pass (Linkwitz-Riley, 12, 24 or 48 dB an octave).
struct CrossoverHalf {
  enum class Kind { None, HighPass, LowPass };
  Kind kind = Kind::None;
  double hz = 80.0;
  int slopeDbPerOctave = 24;
};

struct CorrectionRequest {
  // The speaker at one or more seats; or, when empty, a response given as points.
  std::vector<SeatMeasurement> measurements;
  SignalVector freqs;
  SignalVector magnitudeDb;
  SignalVector phaseDeg;  // the measured phase (delay removed); for Mixed from points only
  double sampleRate = 48000.0;
  uint32_t taps = 32768;
  CorrectionPhase phase = CorrectionPhase::Minimum;
  TargetCurve target;
  double lowHz = 20.0;  // the range corrected; outside it the correction fades
  double highHz = 20000.0;
  double maxBoostDb = 6.0;
  double maxCutDb = 24.0;
  SmoothingSpec smoothing;      // variable by default
  WindowSpec window;            // for measurements
  double mixedBelowHz = 300.0;  // Mixed: excess phase corrected below this
  // Put into the filter after the correction is designed (its limits are
  // the correction's); the target and the prediction carry it too.
  CrossoverHalf crossover;
};

// Outside the range the correction goes to 0 dB over a third of an octave.
inline constexpr double kRangeFadeOctaves = 1.0 / 3.0;
// A dip more than kDipDepthDb below the highest level within kDipOctaves
// either side (a null) is boosted no further than to that depth.
inline constexpr double kDipOctaves = 1.0 / 12.0;
inline constexpr double kDipDepthDb = 3.0;
// The deviation a residual is read at (the verification's own smoothing).
inline constexpr double kResidualSmoothing = 1.0 / 6.0;

struct CorrectionResult {
  SignalVector fir;
  CorrectionPhase phase = CorrectionPhase::Minimum;  // in effect: Mixed may fall back
  uint32_t delaySamples = 0;                         // where the filter's main peak is meant to be
  // <= 0: keeps any full-scale sine within full scale after fir, switched on
  // at any instant as well as steady.
  double preampDb = 0.0;
  SignalVector freqs;                         // the grid of the curves below
  SignalVector measuredDb;                    // the seats' mean level as the design read it
  SignalVector targetDb;                      // the target, level-matched to it
  SignalVector predictedDb;                   // the seats' mean with fir, read the same way
  std::vector<SignalVector> seatPredictedDb;  // each seat's, with measurements
  double residualDb = 0.0;  // rms of predicted less target within the range, at 1/6 octave
  std::vector<double> seatResidualDb;
  std::vector<std::string> warnings;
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
// Its impulse response's first `length` samples.
SignalVector peqImpulse(const std::vector<PeqFilter>& filters, double gainDb, double sampleRate,
                        size_t length);

struct PeqRequest {
  CorrectionRequest base;  // taps, phase and mixedBelowHz are not used
  uint32_t maxFilters = 10;
  double minQ = 0.5;
  double maxQ = 10.0;
};
struct PeqResult {
  // The text's preamp (<= 0): what keeps a full-scale sine within full
  // scale through the filters, steady and switched on.
  double preampDb = 0.0;
  // The fit's free overall gain: the level (dB) the corrected response sits
  // at against the level-matched target. A level, not a filter: the chain
  // and its limits are the filters alone.
  double gainDb = 0.0;
  std::vector<PeqFilter> filters;
  SignalVector freqs;
  SignalVector measuredDb;
  SignalVector targetDb;
  SignalVector predictedDb;
  std::vector<SignalVector> seatPredictedDb;
  double residualDb = 0.0;
  std::vector<double> seatResidualDb;
  std::vector<std::string> warnings;
};
void validateFit(const PeqRequest& request);
// Validates the request first; cancelled between iterations of the fit once
// `cancel` is raised.
PeqResult fitParametricEq(const PeqRequest& request, const CancelToken* cancel = nullptr);

// The average of several responses on the grid of the first, over the
// frequencies every one covers: mean power (power) or mean dB. Throws
// std::invalid_argument when they share no frequency.
struct AveragedResponse {
  SignalVector freqs;
  SignalVector magnitudeDb;
};
AveragedResponse averageResponses(const std::vector<SignalVector>& freqs,
                                  const std::vector<SignalVector>& magnitudeDb, bool power);

// The seats' response as a design reads it (windowed, smoothed, their mean
// power), and against a target its deviation: for the response of a
// correction in the loop, measured again.
struct SeatsResponse {
  SignalVector freqs;
  SignalVector magnitudeDb;
  std::vector<SignalVector> seatDb;
  SignalVector targetDb;  // level-matched
  // The seats' mean from the target within the range at 1/6 octave: rms and largest.
  double residualDb = 0.0;
  double largestDb = 0.0;
  std::vector<double> seatResidualDb;
};
SeatsResponse analyzeSeats(const CorrectionRequest& request);

}  // namespace quorvex
