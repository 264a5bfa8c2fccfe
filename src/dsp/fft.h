#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// In-place iterative radix-2 FFT (decimation in time) over a power-of-two
// length n. The forward transform uses the positive exponent,
// X[k] = sum x[m] e^(+2 pi i k m / n); the inverse uses the negative one and
// carries the whole 1/n scaling (one division, n multiplications). Lengths
// below 2 are left untouched.
//
// Twiddle factors come from the per-stage recurrence w <- w * e^(i theta),
// restarted at exactly 1 in every block, one cos/sin pair per stage; every
// butterfly computes (u + v, u - v) with v = b * w as (br wr - bi wi,
// br wi + bi wr), without fused multiply-add. The result is therefore the
// same, bit for bit, on every instruction set and whatever the blocking.
//
// Each call computes its twiddle factors afresh into a scratch table of at
// most about 400 KB, taken before the data is touched and freed on return;
// nothing is kept between calls. Throws only std::bad_alloc for that table,
// with data unchanged.
void fft(ComplexVector& data, bool inverse);

// The one regularised spectral division of both APIs' deconvolutions:
// a conj(b) / (|b|^2 + eps), evaluated in this order (fftDeconvolve's
// kernels run it bin by bin; measure() makes its sweep's inverse with a = 1).
inline void regularisedQuotient(double ar, double ai, double br, double bi, double eps, double& re,
                                double& im) {
  const double d = br * br + bi * bi + eps;
  re = (ar * br + ai * bi) / d;
  im = (ai * br - ar * bi) / d;
}

// Smallest power of two not below count (1 for 0). Counts above 2^31 throw
// std::runtime_error("nextPowerOf2: overflow"); callers form the count in
// 64 bits so that nothing wraps before the test.
uint32_t nextPowerOf2(uint64_t count);

namespace detail {

// Which vector unit runs the butterflies. Best takes AVX2 when the CPU has
// it, Baseline stays on two-lane SSE2 (or the portable code off x86). Both
// give bit-identical transforms; the choice exists so tests can run both.
enum class FftUnit { Baseline, Best };

void fft(ComplexVector& data, bool inverse, FftUnit unit);

// The same transform on a raw buffer of n interleaved (re, im) pairs. With
// scale false the inverse leaves out the 1/n multiplication, for callers that
// apply it to the few values they read.
void fft(double* z, uint32_t n, bool inverse, bool scale, FftUnit unit);

// Forward transform of x[0 .. count) zero-padded to n points, imaginary
// parts 0, written to z (2 n doubles whose old contents are not read). The
// same values as filling z and calling fft, in fewer passes over memory.
void fftOfReal(const double* x, size_t count, double* z, uint32_t n, FftUnit unit);

// Per-bin combinations of two spectra a (in z) and b (in w), exactly:
// Product: (ar br - ai bi, ar bi + ai br);
// RegularisedQuotient: d = br br + bi bi + eps, ((ar br + ai bi) / d,
// (ai br - ar bi) / d).
enum class BinCombine { Product, RegularisedQuotient };

// z <- inverse transform of the combined bins, without the 1/n scaling. The
// same values as combining in place and calling fft(z, n, true, false).
void inverseFftOfBins(double* z, const double* w, uint32_t n, BinCombine combine, double eps,
                      FftUnit unit);

}  // namespace detail

}  // namespace quorvex
