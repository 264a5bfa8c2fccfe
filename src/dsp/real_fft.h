#pragma once

// The transform of real signals for everything beyond the four functions'
// contract (the four keep fft(), whose recurrence their results are bound
// to): a half-length complex transform with a post-pass, every twiddle
// computed from the sine and cosine of its own angle, vectorised with AVX2
// and FMA where the CPU has them.

#include <complex>
#include <cstddef>
#include <cstdint>

#include "dsp/signal_vector.h"

namespace quorvex {

// The forward transform of n real samples (n a power of two) to its
// n / 2 + 1 bins, as numpy and FFTW have it:
// bins[k] = sum x[t] e^(-2 pi i k t / n). x and bins must not overlap.
void realFft(const double* x, uint32_t n, std::complex<double>* bins);

// The same of x[0 .. count) zero-padded to n (count <= n), without another
// buffer of n.
void realFftPadded(const double* x, size_t count, uint32_t n, std::complex<double>* bins);

// The inverse, scaled by 1/n: x[t] = (1/n) sum over the whole Hermitian
// spectrum of X[k] e^(+2 pi i k t / n), from its bins 0 .. n / 2 (the
// imaginary parts of bins 0 and n / 2 are not read).
void inverseRealFft(const std::complex<double>* bins, uint32_t n, double* x);

// The complex transform of n values in place (n a power of two), on the
// same kernel: forward sum x[t] e^(-2 pi i k t / n); the inverse with the
// positive exponent, scaled by 1/n.
void complexFft(std::complex<double>* data, uint32_t n, bool inverse);

// The same on vectors: x.size() a power of two; the bins of `bins`, whose
// size gives n = 2 (bins.size() - 1).
ComplexVector realFft(const SignalVector& x);
// The forward of samples not needed after: their memory serves the
// transform, so it needs no other buffer; x is left empty.
ComplexVector realFft(SignalVector&& x);
SignalVector inverseRealFft(const ComplexVector& bins);
// The inverse of bins that are not needed after: their memory serves the
// transform, so it needs no other buffer; bins is left empty.
SignalVector inverseRealFft(ComplexVector&& bins);

namespace detail {
// Which vector unit runs the transform: Best takes AVX2 with FMA where the
// CPU has both; Baseline is the portable code. Both are exact to rounding,
// not bit-identical; the choice exists so tests can run both.
enum class RealFftUnit { Baseline, Best };
void realFft(const double* x, uint32_t n, std::complex<double>* bins, RealFftUnit unit);
void realFftPadded(const double* x, size_t count, uint32_t n, std::complex<double>* bins,
                   RealFftUnit unit);
void inverseRealFft(const std::complex<double>* bins, uint32_t n, double* x, RealFftUnit unit);
}  // namespace detail

}  // namespace quorvex
