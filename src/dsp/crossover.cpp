#include "dsp/crossover.h"

#include <cmath>

#include "common/constants.h"
#include "dsp/real_fft.h"

namespace quorvex {

bool isLinkwitzRileySlope(int slope) { return slope == 12 || slope == 24 || slope == 48; }

std::complex<double> linkwitzRiley(double hz, double crossoverHz, int slope, bool highPass) {
  const int order = slope / 12;
  std::complex<double> h = 1.0;
  const std::complex<double> s(0.0, hz / crossoverHz);
  for (int k = 1; k <= order; ++k) {
    const std::complex<double> pole =
        std::polar(1.0, kPi * (2.0 * k + order - 1.0) / (2.0 * order));
    h *= (highPass ? s : -pole) / (s - pole);
  }
  return h * h;
}

SignalVector linkwitzRileyImpulse(double crossoverHz, int slope, bool highPass, double sampleRate,
                                  uint32_t n) {
  ComplexVector bins(n / 2 + 1);
  for (size_t k = 0; k < bins.size(); ++k)
    bins[k] = linkwitzRiley(static_cast<double>(k) * sampleRate / n, crossoverHz, slope, highPass);
  // The bin at half the rate stands for a real response.
  bins.back() = std::abs(bins.back());
  return inverseRealFft(std::move(bins));
}

}  // namespace quorvex
