#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "dsp/signal_vector.h"
#include "measure/duplex.h"

namespace quorvex {

// One measurement request and, after runMeasurement, its result.
struct Measurement {
  uint32_t outId = 0;         // playback device (RtAudio ID)
  uint32_t inId = 0;          // capture device (RtAudio ID)
  double durationSec = 0.0;   // test-signal length in seconds
  int32_t signalType = 0;     // 0 sweep, 1 pink, 2 white, 3 band 30-80 Hz, 4 band 500-2000 Hz, 5 multitone
  int32_t averages = 1;       // passes; values below 1 mean 1
  DuplexState state;          // signal, recordings (mic, ref) and pass state
  SignalVector filter;        // FIR applied to the test signal before playback; empty for none
  uint32_t firDelay = 0;      // (taps - 1) / 2, removed from the start of the recordings
  uint32_t preRoll = 0;       // same as firDelay
  uint32_t postRoll = 0;      // same as firDelay
  uint32_t sweepLen = 0;      // samples of the test signal before filtering
  uint32_t sampleRate = 48000;
  bool warned = false;        // filter delay above half the unfiltered signal
};

// Error texts the measurement reports.
inline constexpr const char* kDurationNotPositive = "durationSec muss > 0 sein";
inline constexpr const char* kDurationTooLong = "durationSec ist zu gross (hoechstens 89478 s)";
inline constexpr const char* kSignalEmpty = "Sweep ist leer";
inline constexpr const char* kHardwareError = "Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.";

// The audio path and the pause between passes, replaceable in unit tests.
using DuplexPass = std::function<int32_t(DuplexState&, uint32_t outId, uint32_t inId)>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// Validates, generates the signal, filters and normalises it, plays and
// records it `averages` times with 800 ms pauses, averages, trims the filter
// delay and, for the sweep, deconvolves into impulse responses. Returns the
// error text, empty on success; kernel exceptions (overflow, memory) escape.
std::string runMeasurement(Measurement& m, const DuplexPass& pass, const Pause& pause);

}  // namespace quorvex
