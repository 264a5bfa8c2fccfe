#pragma once

// Spectra of real signals that several analyses share: Welch's power
// spectrum, and the minimum-phase spectrum of a magnitude by the folded
// cepstrum.

#include <cstddef>
#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// Welch's average of Hann-windowed `segment`-point periodograms of
// x[from, to), hop half a segment: segment / 2 + 1 bins from 0 Hz to
// Nyquist, as power per sample (white noise of variance s^2 reads s^2 in
// every bin); zeros when the stretch is shorter than a segment. `segment`
// is a power of two.
SignalVector welch(const SignalVector& x, size_t from, size_t to, uint32_t segment);

// The minimum-phase log spectrum of a magnitude given on bins 0..n/2 of an
// n-point transform (n a power of two) as natural-log gains, by the folded
// cepstrum: bins 0..n/2, the real part the gain given, the imaginary part
// the minimum phase (continuous, in the analysis convention's sign:
// exp(log) is the spectrum of a causal filter under the negative exponent).
ComplexVector minimumPhaseLog(const SignalVector& logGain, uint32_t n);

}  // namespace quorvex
