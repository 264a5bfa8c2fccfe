#pragma once

// A sweep measurement of several passes: each pass is played and recorded
// through a replaceable capture function, checked, aligned to the first
// accepted pass and averaged; rejected passes are replaced while retries last.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/sweep.h"
#include "audio/capture.h"
#include "common/limits.h"
#include "dsp/signal_vector.h"

namespace quorvex {

struct SweepRequest {
  double durationSec = 5.0;
  uint32_t passes = 1;
  double levelDb = -6.0;  // sweep peak at the output, dBFS
  double tailSec = 1.0;
  // The tail goes on until the decay has met its end (kDecayRangeDb below
  // its start, or the noise floor), kAutoTailMaxSec at most; tailSec is
  // then ignored.
  bool autoTail = false;
  uint32_t retries = 2;       // extra passes allowed to replace rejected ones
  uint32_t inputChannel = 1;  // 1-based
  // 1-based output channels that play the sweep, the others silence; empty:
  // every channel of the stream (a stereo pair at most).
  std::vector<uint32_t> outputChannels;
  // 1-based input channel that records the output electrically; 0 for none.
  // With one, the result's time zero is the reference's arrival.
  uint32_t referenceChannel = 0;
  double sampleRate = 48000.0;
  // The measurement microphone's response, taken off the result; phase optional.
  SignalVector calibrationFreqs;
  SignalVector calibrationDb;
  SignalVector calibrationPhaseDeg;
  // An FIR applied to the sweep as played, so the result is the system with it.
  SignalVector filter;
  // Or one FIR for each of outputChannels, in their order: speakers played
  // together each through its own correction, the result their sum with them.
  std::vector<SignalVector> channelFilters;
  // 1-based output channel whose sweep, heard by the microphone before the
  // measured channel's, is the timing reference (0: none): time zero is
  // kTimingMarginSec before its arrival. outputChannels then names the
  // measured channel(s), or the timing channel alone (its own arrival).
  uint32_t timingChannel = 0;
};

// Time zero before the timing channel's arrival: a channel nearer than it
// arrives before it.
inline constexpr double kTimingMarginSec = 0.01;

// Throws std::invalid_argument whose text starts with the option's name.
void validateRequest(const SweepRequest& request);

struct PassRecord {
  bool accepted = false;
  std::string reason;  // empty when accepted
  double delay = 0.0;  // samples, against the first accepted pass
};

struct SweepMeasurement {
  SweepResult result;
  std::vector<PassRecord> passes;
  bool clipped = false;
  double peakInputDbFS = -400.0;
  double tailSec = 0.0;    // recorded after each sweep: the one asked for, or the one chosen
  std::string tailReason;  // why an automatic tail is as long as it is; empty with a tailSec
  std::vector<std::string> warnings;
};

// Thresholds of the pass checks.
inline constexpr double kDepartureDb = -15.0;     // complex difference, 1/6 octave, 100 Hz-10 kHz
inline constexpr double kArrivalLimitSec = 0.05;  // between an octave's arrival and the peak
inline constexpr double kLowSnrDb = 40.0;
// A THD above this anywhere in the band below says the system was not linear
// at the level played: a compressor, a limiter, a speaker driven too hard.
inline constexpr double kNonlinearThdPercent = 1.0;
inline constexpr double kNonlinearFromHz = 100.0;
inline constexpr double kNonlinearToHz = 5000.0;
inline constexpr size_t kNonlinearSpan = 5;  // grid points: 1/12 octave
// A decay ends where it is kDecayRangeDb below its start (the level just
// after the direct sound) or at the noise floor, whichever is higher. A tail
// that stops more than kCutDecayDb above that cuts the decay, and the
// reverberation read from it comes out short; the tail suggested is where
// the decay's slope over the tail's second half meets that end.
inline constexpr double kDecayRangeDb = 60.0;
inline constexpr double kCutDecayDb = 10.0;
// Below this against the peak, what follows the direct sound is no room's
// decay (the residue of aligning passes sits near -90 dB).
inline constexpr double kDecayAudibleDb = -80.0;
inline constexpr double kDecayWindowSec = 0.05;
// An automatic tail: at least kAutoTailMinSec, at most kAutoTailMaxSec (the
// longest tailSec), looked at every kAutoTailLookSec of recording (audio/capture.h). Once the
// mean of the last kAutoTailSettleWindows windows has reached the decay's
// end, it goes on for half as long again: reverberation read from the
// response (Lundeby's iteration) takes the stretch at its end for the
// noise, and finds the decay's slope short while decay remains there.
inline constexpr double kAutoTailMinSec = 0.25;
inline constexpr double kAutoTailMaxSec = 10.0;
inline constexpr size_t kAutoTailSettleWindows = 4;
inline constexpr double kAutoTailStretch = 1.5;
// A decay that falls less than kAutoTailFlatDb over kAutoTailFlatSec has
// levelled off above its end: at a floor of what a system that is not linear
// spreads through the response, or a noise the lead-in did not hold. It
// ends there, as at the noise.
inline constexpr double kAutoTailFlatSec = 0.5;
inline constexpr double kAutoTailFlatDb = 1.5;

// Told after each pass is judged: how many passes stand accepted, and the
// latest rejection as "pass N: reason" (empty while there is none).
using PassJudged = std::function<void(uint32_t accepted, const std::string& lastRejection)>;

// Throws std::runtime_error to end the measurement: when the first pass
// recorded only zeros on the chosen channel (naming the channels that did
// record), and when no pass is usable.
// `allPlayed`, if given, is told once no pass will be played any more.
SweepMeasurement runSweepMeasurement(const SweepRequest& request, const CapturePass& capture,
                                     const PassJudged& judged = {},
                                     const std::function<void()>& allPlayed = {});

}  // namespace quorvex
