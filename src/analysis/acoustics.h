#pragma once

// Room-acoustic figures of an impulse response, per octave or third-octave
// band and broadband, in the manner of ISO 3382-1 and -2: the band filters
// (eighth-order Butterworth band-passes on the base-ten mid-band frequencies,
// which meet the class 1 mask of IEC 61260-1), the energy decay by backward
// integration, the noise tail found and compensated by Lundeby's iteration,
// reverberation times from least-squares lines, and the energy ratios.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/cancel.h"
#include "dsp/biquad.h"
#include "dsp/signal_vector.h"

namespace quorvex {

enum class BandSet { Octave, Third };

inline constexpr size_t kBandSections = 4;

struct BandFilter {
  double nominalHz = 0.0;  // the band's name, e.g. 63 for 63.1 Hz
  double exactHz = 0.0;    // 1000 * 10^(0.3 k / b)
  double lowHz = 0.0;      // band edges: exactHz * 10^(-+0.15 / b)
  double highHz = 0.0;
  std::array<Biquad, kBandSections> sections;  // unity gain at exactHz, states at zero
  double delaySamples = 0.0;                   // group delay at exactHz
};

// Throws std::invalid_argument when the sample rate is not a finite positive
// number or puts the top band's upper edge at or above Nyquist.
std::vector<BandFilter> designBandFilters(BandSet set, double sampleRate);

// |H| of a band filter at `hz`, from its coefficients.
double bandGainDb(const BandFilter& band, double hz, double sampleRate);

// Which part of the decay a figure may be read from: the evaluation range's
// lower end must lie this far above the noise, so EDT (down to -10 dB) needs
// 20 dB of range, T20 (-25 dB) 35 dB and T30 (-35 dB) 45 dB.
inline constexpr double kNoiseMarginDb = 10.0;
// A band's EDT, T20 or T30 is valid only where its product with the band's
// width is at least this: below, the band filter's own decay is in it.
inline constexpr double kBandwidthTimesT = 16.0;

struct DecayFigures {
  std::optional<double> centerHz;  // none for broadband
  // Seconds, from least-squares lines over the decay's 0..-10, -5..-25 and
  // -5..-35 dB; none where the decay does not reach the range's lower end.
  std::optional<double> edt, t20, t30;
  // |Pearson correlation| of each line's points: 1 for a straight decay.
  std::optional<double> edtR, t20R, t30R;
  std::optional<double> c50, c80;  // dB
  std::optional<double> d50;       // 0..1
  std::optional<double> ts;        // centre time, seconds from the start
  // Peak of the smoothed energy over the noise, dB; +infinity when the tail
  // holds no noise at all (digital silence).
  std::optional<double> inrDb;
  std::optional<double> truncationSec;  // from the start
  bool edtValid = false, t20Valid = false, t30Valid = false;
  // The decay curve for plotting: seconds from the start, dB re its start,
  // one point a millisecond up to the truncation point.
  SignalVector decayTimes, decayDb;
};

struct AcousticsRequest {
  BandSet bands = BandSet::Octave;
  // Sample index the decay is read from, for every band (each moved back by
  // its filter's group delay); none: the first sample of the broadband
  // response within 20 dB of its peak (ISO 3382-1).
  std::optional<size_t> start;
};

struct AcousticsResult {
  std::vector<DecayFigures> bands;
  DecayFigures broadband;
  // False for a response with no decay to read (a loopback, an electrical
  // path): every figure is then empty.
  bool decays = true;
};

// Throws std::invalid_argument naming the input: an empty or all-zero ir, a
// sample that is not finite, a start past its end, or a sample rate as above.
void validateAcoustics(const SignalVector& ir, double sampleRate, const AcousticsRequest& request);
// Validates first; Cancelled between bands once `cancel` is raised.
AcousticsResult analyzeRoomAcoustics(const SignalVector& ir, double sampleRate,
                                     const AcousticsRequest& request,
                                     const CancelToken* cancel = nullptr);

// One band's figures from its (already filtered) signal.
DecayFigures analyzeDecay(const SignalVector& h, double sampleRate, std::optional<size_t> start);

}  // namespace quorvex
