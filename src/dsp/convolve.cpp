#include "dsp/convolve.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dsp/fft.h"
#include "dsp/real_fft.h"

// Both operations are the written sequence (zero-padded forward transforms,
// a per-bin combination, the inverse, real parts cleaned of non-finite
// values) with the same values at every step; only the passes over memory
// are fewer: the padding happens while the transform reads its input, the
// combination while the inverse reads its bins, and the inverse's 1/n
// multiplication only on the real parts that are kept.

namespace quorvex {
namespace {

constexpr detail::FftUnit kUnit = detail::FftUnit::Best;

// A spectrum of `size` bins, uninitialised: the transforms write every value.
// Two blocks rather than one of twice the size, so that the allocator can
// reuse them from call to call instead of mapping fresh pages.
std::unique_ptr<double[]> spectrum(uint32_t size) {
  return std::unique_ptr<double[]>(new double[2 * size_t{size}]);
}

// Real parts of the first `count` bins of the unscaled inverse, scaled by
// 1/size as the inverse would have done (a transform of one point is not
// scaled), non-finite values stored as 0.
void storeReal(SignalVector& signal, const double* a, uint32_t size, size_t count) {
  signal.resize(count);
  if (size < 2) {
    signal[0] = std::isfinite(a[0]) ? a[0] : 0.0;
    return;
  }
  const double r = 1.0 / static_cast<double>(size);
  double* out = signal.data();
  for (size_t i = 0; i < count; ++i) {
    const double v = a[2 * i] * r;
    out[i] = std::isfinite(v) ? v : 0.0;
  }
}

}  // namespace

void fftConvolve(SignalVector& signal, const SignalVector& filter) {
  if (filter.empty() || signal.empty()) return;
  const uint64_t length = uint64_t{signal.size()} + filter.size() - 1;
  const uint32_t size = nextPowerOf2(length);

  const std::unique_ptr<double[]> bufferA = spectrum(size);
  const std::unique_ptr<double[]> bufferB = spectrum(size);
  double* a = bufferA.get();
  double* b = bufferB.get();
  detail::fftOfReal(signal.data(), signal.size(), a, size, kUnit);
  detail::fftOfReal(filter.data(), filter.size(), b, size, kUnit);
  detail::inverseFftOfBins(a, b, size, detail::BinCombine::Product, 0.0, kUnit);
  storeReal(signal, a, size, length);
}

void fftDeconvolve(SignalVector& signal, const SignalVector& reference, double regularisation) {
  if (signal.empty() || reference.empty()) return;
  const uint32_t size = nextPowerOf2(2 * uint64_t{std::max(signal.size(), reference.size())});

  const std::unique_ptr<double[]> bufferA = spectrum(size);
  const std::unique_ptr<double[]> bufferB = spectrum(size);
  double* a = bufferA.get();
  double* b = bufferB.get();
  detail::fftOfReal(signal.data(), signal.size(), a, size, kUnit);
  detail::fftOfReal(reference.data(), reference.size(), b, size, kUnit);

  // One running sum in bin order, as written: the order fixes the rounding.
  double power = 0.0;
  for (size_t k = 0; k < size; ++k) power += b[2 * k] * b[2 * k] + b[2 * k + 1] * b[2 * k + 1];
  power /= static_cast<double>(size);
  double eps = regularisation * power;
  if (eps < 1e-30) eps = 1e-30;

  detail::inverseFftOfBins(a, b, size, detail::BinCombine::RegularisedQuotient, eps, kUnit);
  storeReal(signal, a, size, size);
}

SignalVector convolveReal(const SignalVector& a, const SignalVector& b) {
  if (a.empty() || b.empty()) return {};
  const size_t length = a.size() + b.size() - 1;
  const uint32_t n = nextPowerOf2(length);
  ComplexVector x(n / 2 + 1);
  ComplexVector y(n / 2 + 1);
  realFftPadded(a.data(), a.size(), n, x.data());
  realFftPadded(b.data(), b.size(), n, y.data());
  for (size_t k = 0; k < x.size(); ++k) x[k] *= y[k];
  y = ComplexVector();
  SignalVector out = inverseRealFft(std::move(x));
  out.resize(length);
  return out;
}

}  // namespace quorvex
