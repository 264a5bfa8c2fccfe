#include "dsp/convolve.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"

namespace quorvex {
namespace detail {

ComplexVector padded(const SignalVector& x, uint32_t size) {
  ComplexVector out(size);
  std::copy(x.begin(), x.end(), out.begin());  // real parts; imaginary parts stay 0
  return out;
}

// Writes the real parts of the first n bins back, cleaning non-finite values.
void storeReal(SignalVector& signal, const ComplexVector& a, uint32_t n) {
  signal.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double v = a[i].real();
    signal[i] = std::isfinite(v) ? v : 0.0;
  }
}

}  // namespace detail

void fftConvolve(SignalVector& signal, const SignalVector& filter) {
  if (filter.empty() || signal.empty()) return;
  const uint64_t length = uint64_t{signal.size()} + filter.size() - 1;
  const uint32_t size = nextPowerOf2(length);

  ComplexVector a = detail::padded(signal, size);
  ComplexVector b = detail::padded(filter, size);
  fft(a, false);
  fft(b, false);
  for (uint32_t k = 0; k < size; ++k) {
    const double ar = a[k].real(), ai = a[k].imag();
    const double br = b[k].real(), bi = b[k].imag();
    a[k] = {ar * br - ai * bi, ar * bi + ai * br};
  }
  fft(a, true);
  detail::storeReal(signal, a, static_cast<uint32_t>(length));
}

void fftDeconvolve(SignalVector& signal, const SignalVector& reference, double regularisation) {
  if (signal.empty() || reference.empty()) return;
  const uint32_t size = nextPowerOf2(2 * uint64_t{std::max(signal.size(), reference.size())});

  ComplexVector a = detail::padded(signal, size);
  ComplexVector b = detail::padded(reference, size);
  fft(a, false);
  fft(b, false);

  double power = 0.0;
  for (const auto& v : b) power += v.real() * v.real() + v.imag() * v.imag();
  power /= static_cast<double>(size);
  double eps = regularisation * power;
  if (eps < 1e-30) eps = 1e-30;

  for (uint32_t k = 0; k < size; ++k) {
    const double ar = a[k].real(), ai = a[k].imag();
    const double br = b[k].real(), bi = b[k].imag();
    const double d = br * br + bi * bi + eps;
    a[k] = {(ar * br + ai * bi) / d, (ai * br - ar * bi) / d};
  }
  fft(a, true);
  detail::storeReal(signal, a, size);
}

}  // namespace quorvex
