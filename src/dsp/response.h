#pragma once

// Responses on a frequency grid: (freqs, values) pairs on any ascending grid
// of positive frequencies, read between points linearly in log-frequency and
// held flat beyond the ends; the package's log grid; fractional-octave
// smoothing; the DTFT of a short filter at given frequencies; and the one
// check every response given from outside goes through.

#include <string>

#include "dsp/signal_vector.h"

namespace quorvex {

// The value of (freqs, values) at hz: linear in log-frequency, flat beyond the ends.
double interpolateLog(const SignalVector& freqs, const SignalVector& values, double hz);

// Log grid: 20 Hz * 2^(i / 48) up to 20480 Hz, 481 points.
SignalVector responseGrid();

// Fractional-octave smoothing by power average: each point becomes the mean
// of 10^(dB / 10) over the points within +-fraction / 2 octave of it. freqs
// ascending and positive; throws std::invalid_argument otherwise.
SignalVector smoothFractionalOctave(const SignalVector& freqs, const SignalVector& magnitudeDb,
                                    double fraction);

// DTFT with the negative exponent, sum h[n] exp(-2 pi i f n / fs), at each f.
ComplexVector dtft(const SignalVector& h, const SignalVector& freqs, double sampleRate);

// The same, at the cost of a transform where taps x points is large: the
// filter's 16x zero-padded transform read between its bins by a cubic
// through four of them, within 1e-5 of the DTFT relative to sum |h| (below
// 0.001 dB wherever the response is within 60 dB of that). Where taps x
// points is small (up to 2^25, some tens of milliseconds), the DTFT itself.
ComplexVector firResponse(const SignalVector& h, const SignalVector& freqs, double sampleRate);

// Throws std::invalid_argument, its text led by the names given, unless
// freqs holds at least two finite, positive, ascending frequencies and db
// as many finite levels within +-1000 dB (beyond, no measurement: a gain
// built from one would overflow).
void checkResponse(const SignalVector& freqs, const SignalVector& db, const std::string& freqsName,
                   const std::string& dbName);

}  // namespace quorvex
