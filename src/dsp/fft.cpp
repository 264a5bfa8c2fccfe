#include "dsp/fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorvex {

void fft(ComplexVector& data, bool inverse) {
  const auto n = static_cast<uint32_t>(data.size());
  if (n < 2) return;

  for (uint32_t i = 1, j = 0; i < n; ++i) {
    uint32_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }

  // Plain doubles rather than std::complex arithmetic: the products must be
  // exactly re*c - im*s and re*s + im*c, with no NaN recovery paths.
  auto* z = reinterpret_cast<double*>(data.data());
  for (uint64_t len = 2; len <= n; len <<= 1) {
    double theta = 6.283185307179586 / static_cast<double>(len);
    if (inverse) theta = -theta;
    const double wc = std::cos(theta);
    const double ws = std::sin(theta);
    const uint64_t half = len / 2;
    for (uint64_t s = 0; s < n; s += len) {
      double wr = 1.0, wi = 0.0;
      for (uint64_t k = 0; k < half; ++k) {
        double* a = z + 2 * (s + k);
        double* b = z + 2 * (s + k + half);
        const double vr = b[0] * wr - b[1] * wi;
        const double vi = b[0] * wi + b[1] * wr;
        const double ur = a[0], ui = a[1];
        a[0] = ur + vr;
        a[1] = ui + vi;
        b[0] = ur - vr;
        b[1] = ui - vi;
        const double nr = wr * wc - wi * ws;
        wi = wr * ws + wi * wc;
        wr = nr;
      }
    }
  }

  if (inverse) {
    const double r = 1.0 / static_cast<double>(n);
    for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(n); ++i) z[i] *= r;
  }
}

uint32_t nextPowerOf2(uint64_t count) {
  if (count == 0) return 1;
  if (count > (uint64_t{1} << 31)) throw std::runtime_error("nextPowerOf2: overflow");
  if ((count & (count - 1)) == 0) return static_cast<uint32_t>(count);
  uint64_t p = 1;
  while (p < count) p <<= 1;
  return static_cast<uint32_t>(p);
}

}  // namespace quorvex
