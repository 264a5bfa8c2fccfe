#pragma once

// Linkwitz-Riley crossovers (the square of a Butterworth of half the
// order: both halves -6 dB at the crossover, in phase, adding to flat), as
// the analog prototype: what a subwoofer's alignment judges and what the
// exported filters carry are the one response.

#include <complex>
#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// 12, 24 or 48 dB an octave.
bool isLinkwitzRileySlope(int slopeDbPerOctave);

// The response at hz of the high- or low-pass half crossing at crossoverHz.
std::complex<double> linkwitzRiley(double hz, double crossoverHz, int slopeDbPerOctave,
                                   bool highPass);

// Its impulse response at sampleRate, n samples (n a power of two), from the
// response sampled on n bins: long enough that its decay has ended is the
// caller's to choose.
SignalVector linkwitzRileyImpulse(double crossoverHz, int slopeDbPerOctave, bool highPass,
                                  double sampleRate, uint32_t n);

}  // namespace quorvex
