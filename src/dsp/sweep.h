#pragma once

#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// The one exponential sweep of both APIs, parameterised by its ends and its
// fades: x(i) = g(i) sin(phase(i)) with
//   phase(i) = (exp(((i / fs) * l) / T) - 1) * k,  l = ln(f2 / f1),  k = (T / l) * 2 pi f1,
// evaluated in exactly that order, so every build gives the same samples
// bit for bit. l and 2 pi f1 are given as their callers write them.
struct ExponentialSweep {
  enum class Fade {
    // g = peak sin(i (pi/2) / in) over the first `in` samples, else
    // peak sin((n - i) (pi/2) / out) over the last `out`.
    QuarterSine,
    // g = peak, times 0.5 (1 - cos(pi i / in)) over the first `in` samples
    // and 0.5 (1 - cos(pi (n - 1 - i) / out)) over the last `out`.
    HalfCosine,
  };
  double durationSec = 0.0;  // T
  uint32_t samples = 0;      // n
  double sampleRate = 48000.0;
  double lnRatio = 0.0;  // l
  double twoPiF1 = 0.0;
  double peak = 1.0;
  Fade fade = Fade::HalfCosine;
  double fadeIn = 0.0;  // samples
  double fadeOut = 0.0;
  bool roundToFloat = false;  // so that a float32 path carries every sample exactly
};

SignalVector exponentialSweep(const ExponentialSweep& s);

}  // namespace quorvex
