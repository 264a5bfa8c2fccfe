#pragma once

#include "dsp/signal_vector.h"

namespace quorvex {

// Replaces signal (N samples) by its full linear convolution with filter
// (M taps): N + M - 1 samples, sample 0 aligned with the input's sample 0, no
// trimming or normalisation, so a filter's latency stays in the output.
// Either operand empty: signal is left as it was. Non-finite outputs are 0.
// Throws "nextPowerOf2: overflow" or std::bad_alloc with signal unchanged.
void fftConvolve(SignalVector& signal, const SignalVector& filter);

// Replaces signal by its regularised circular deconvolution by reference:
// A * conj(B) / (|B|^2 + eps) on P = nextPowerOf2(2 * max(N, M)) bins, with
// eps = regularisation * (mean of |B|^2 over all P bins), floored at 1e-30.
// The result keeps all P samples: a part that lags the reference by d shows
// at index d, one that leads it at P - d. Non-finite outputs are 0.
void fftDeconvolve(SignalVector& signal, const SignalVector& reference, double regularisation);

// The full linear convolution of a and b (a.size() + b.size() - 1 samples)
// by the real-input transform: for everything beyond the four functions,
// whose kernels above keep their written transform.
SignalVector convolveReal(const SignalVector& a, const SignalVector& b);

}  // namespace quorvex
