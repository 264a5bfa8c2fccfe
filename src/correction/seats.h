#pragma once

// What a room correction reads of a speaker measured at one or more seats:
// each impulse response through a window that spans a set number of cycles
// at each frequency (so the low end sees the room's modes and the top end
// the speaker and its earliest reflections), on a grid dense enough that no
// mode or null falls between its points, smoothed by a fraction of an
// octave that widens with frequency.

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/signal_vector.h"

namespace quorvex {

// One measurement: its impulse response, the direct sound at `latency`
// (samples, between samples).
struct SeatMeasurement {
  SignalVector ir;
  double sampleRate = 48000.0;
  double latency = 0.0;
};

// The window at frequency f: from `preSec` before the direct sound (a
// half-cosine rise) to cycles / f after it (a half-cosine fall), the length
// held within [minSec, maxSec]. cycles 0: the whole response, unwindowed.
struct WindowSpec {
  double cycles = 60.0;
  double maxSec = 1.0;
  double minSec = 0.002;
  double preSec = 0.001;
};
inline constexpr double kDefaultWindowCycles = 60.0;
// The window's length after the direct sound at hz.
double windowSeconds(const WindowSpec& w, double hz);

// Smoothing: `fraction` octaves everywhere (0: none), or, with variable,
// 1/48 octave below 100 Hz widening (linearly in octaves) to 1/3 octave
// above 10 kHz.
struct SmoothingSpec {
  bool variable = true;
  double fraction = 0.0;
};
// The octave fraction the smoothing takes at hz.
double smoothingAt(const SmoothingSpec& spec, double hz);
// Power-average smoothing of (freqs, db) by spec.
SignalVector smoothBySpec(const SignalVector& freqs, const SignalVector& db,
                          const SmoothingSpec& spec);

// The grid of a design at a sample rate: 96 points an octave from 10 Hz
// to 0.45 of the sample rate.
SignalVector designGrid(double sampleRate);

// The response of `m` at each of `freqs` through the window: the DTFT of the
// windowed impulse response, its phase relative to the direct sound's delay
// (analysis convention: sum h[n] w[n] e^(-2 pi i f (n - latency) / fs)).
ComplexVector windowedResponse(const SeatMeasurement& m, const SignalVector& freqs,
                               const WindowSpec& window);

// Throws std::invalid_argument naming `name` unless the measurement is an
// impulse response of finite samples at a rate the design takes, with its
// latency inside it.
void checkMeasurement(const SeatMeasurement& m, const std::string& name);

}  // namespace quorvex
