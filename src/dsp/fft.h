#pragma once

#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// In-place iterative radix-2 FFT (decimation in time) over a power-of-two
// length n. The forward transform uses the positive exponent,
// X[k] = sum x[m] e^(+2 pi i k m / n); the inverse uses the negative one and
// carries the whole 1/n scaling. Lengths below 2 are left untouched. Twiddle
// factors come from a per-stage recurrence: one cos/sin pair per stage.
void fft(ComplexVector& data, bool inverse);

// Smallest power of two not below count (1 for 0). Counts above 2^31 throw
// std::runtime_error("nextPowerOf2: overflow"); callers form the count in
// 64 bits so that nothing wraps before the test.
uint32_t nextPowerOf2(uint64_t count);

}  // namespace quorvex
