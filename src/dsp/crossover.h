#pragma once

// Linkwitz-Riley crossovers (the square of a Butterworth of half the
// order: both halves -6 dB at the crossover; at 24 and 48 dB an octave in
// phase, adding to flat, at 12 in opposite phase, one turned round): the
// analog prototype's response, and the digital filter's impulse response
// (bilinear, prewarped to the crossover: at the low crossovers of a
// subwoofer the two differ by hundredths of a dB at most).

#include <complex>
#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// 12, 24 or 48 dB an octave.
bool isLinkwitzRileySlope(int slopeDbPerOctave);

// The response at hz of the high- or low-pass half crossing at crossoverHz.
std::complex<double> linkwitzRiley(double hz, double crossoverHz, int slopeDbPerOctave,
                                   bool highPass);

// Its impulse response at sampleRate, the first n samples: long enough that
// its decay has ended is the caller's to choose.
SignalVector linkwitzRileyImpulse(double crossoverHz, int slopeDbPerOctave, bool highPass,
                                  double sampleRate, uint32_t n);

}  // namespace quorvex
