/*
 * Builds repeatable test inputs and computes a transform and a convolution by direct summation, as
 * slow references for faster kernels.
 */
#pragma once

// Small generated signals shared by the kernel tests.

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>

#include "dsp/signal_vector.h"

namespace quorvex::testing {

// The same seed gives the same samples, in [-1, 1).
inline SignalVector randomSignal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  SignalVector v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Needs at < n, so n must be at least 1.
inline SignalVector impulse(size_t n, size_t at, double value = 1.0) {
  SignalVector v(n, 0.0);
  v[at] = value;
  return v;
}

// The definition of the transform, evaluated term by term: O(n^2).
inline ComplexVector naiveDft(const ComplexVector& x, bool inverse) {
  const size_t n = x.size();
  // The forward transform uses the positive exponent: for n = 4, k = m = 1 the factor is +i, and
  // -i for the inverse.
  const double sign = inverse ? -1.0 : 1.0;
  ComplexVector out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t m = 0; m < n; ++m) {
      // Reducing k * m modulo n keeps the angle within one turn, preserving precision: for n = 8,
      // 3 * 5 becomes 7.
      const double angle =
          sign * 2.0 * M_PI * static_cast<double>((k * m) % n) / static_cast<double>(n);
      sum += x[m] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    // Only the inverse divides by n, so a forward and inverse pair restores the input.
    out[k] = inverse ? sum / static_cast<double>(n) : sum;
  }
  return out;
}

inline SignalVector directConvolution(const SignalVector& a, const SignalVector& b) {
  // Both inputs need at least one sample; lengths 3 and 2 give 4.
  SignalVector out(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
  return out;
}

}  // namespace quorvex::testing
