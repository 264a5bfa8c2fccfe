#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "dsp/signal_vector.h"
#include "startsweep/duplex.h"

namespace quorvex {

// The test signals by their codes 0 to 5. Any other code plays the sweep,
// finished like the noises, and returns the recording without deconvolution.
enum class SignalType { Sweep, PinkNoise, WhiteNoise, BassBand, MidBand, Multitone, Other };
SignalType signalTypeFromCode(int32_t code);

// What one startSweep call asks for.
struct MeasurementRequest {
  uint32_t outId = 0;        // playback device (RtAudio ID)
  uint32_t inId = 0;         // capture device (RtAudio ID)
  double durationSec = 0.0;  // test-signal length in seconds
  SignalType signal = SignalType::Sweep;
  int32_t averages = 1;  // passes; values below 1 mean 1
  // The argument before its signed 32-bit conversion, which would turn
  // NaN and Infinity into 0 and 2^32 + 1 into 1: each then one silent pass.
  double averagesGiven = 1.0;
  bool captureRef = false;  // record input channel 2 as well, where there is one
  SignalVector filter;      // FIR applied to the test signal before playback; empty for none
};

// What it gives back, at kStreamRate.
struct MeasurementResult {
  SignalVector mic;       // impulse response for the sweep, else the averaged recording
  SignalVector ref;       // the same for input channel 2; meaningful only with hasRef
  bool hasRef = false;    // channel 2 was recorded (asked for, and the device has it)
  uint32_t firDelay = 0;  // (taps - 1) / 2, removed from the start of the recordings
  uint32_t sweepLen = 0;  // samples of the test signal before filtering
  bool warned = false;    // filter delay above half the unfiltered signal
};

// Error texts the measurement reports (kHardwareError is the audio path's).
inline constexpr const char* kDurationNotPositive = "durationSec muss > 0 sein";
inline constexpr const char* kDurationTooLong = "durationSec ist zu gross (hoechstens 89478 s)";
inline constexpr const char* kSignalEmpty = "Sweep ist leer";
inline constexpr const char* kTooManyAverages = "averages ist zu gross (hoechstens 1000)";
inline constexpr const char* kAveragesNotFinite = "averages muss eine endliche Zahl sein";
inline constexpr const char* kFilterNotFinite = "filter darf nur endliche Werte enthalten";
inline constexpr const char* kFilterSilent = "filter darf nicht nur aus Nullen bestehen";

// A thousand passes of the longest signal is already days of playing.
inline constexpr int32_t kMaxAverages = 1000;

// The audio path and the pause between passes, replaceable in unit tests.
// A pass throws on failure and, when the measurement is cancelled, returns
// with the state not `finished`; a pause returns false when cancelled.
using DuplexPass = std::function<void(DuplexState&, uint32_t outId, uint32_t inId)>;
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Throws what runMeasurement would throw for the request itself (the texts
// above, "nextPowerOf2: overflow"), before any pass.
void checkMeasurement(const MeasurementRequest& request);

// Checks the request and every size it will need, generates the signal,
// filters and normalises it, plays and records it `averages` times with
// 800 ms pauses, averages, trims the filter delay and, for the sweep,
// deconvolves into impulse responses. Throws std::runtime_error with one of
// the texts above or a kernel's (overflow, memory) before the first pass
// where the request is at fault, kHardwareError from a failed pass, and
// Cancelled when a pass or pause was cut short.
MeasurementResult runMeasurement(const MeasurementRequest& request, const DuplexPass& pass,
                                 const Pause& pause);

}  // namespace quorvex
