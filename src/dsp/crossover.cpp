#include "dsp/crossover.h"

#include <cmath>
#include <vector>

#include "common/constants.h"
#include "dsp/biquad.h"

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
  // The Butterworth half by the bilinear transform, its cutoff prewarped,
  // each section twice: a digital filter, so its response holds between
  // any frequencies (a response sampled on bins would ring at half the rate).
  const int order = slope / 12;
  const double k = std::tan(kPi * crossoverHz / sampleRate);
  std::vector<Biquad> sections;
  if (order == 1) {
    const double norm = 1.0 / (1.0 + k);
    Biquad b;
    b.b0 = highPass ? norm : k * norm;
    b.b1 = highPass ? -norm : k * norm;
    b.a1 = (k - 1.0) * norm;
    sections.push_back(b);
  } else {
    for (int j = 1; j <= order / 2; ++j) {
      const double q = 1.0 / (2.0 * std::cos((2.0 * j - 1.0) * kPi / (2.0 * order)));
      const double norm = 1.0 / (1.0 + k / q + k * k);
      Biquad b;
      b.b0 = highPass ? norm : k * k * norm;
      b.b1 = highPass ? -2.0 * norm : 2.0 * k * k * norm;
      b.b2 = b.b0;
      b.a1 = 2.0 * (k * k - 1.0) * norm;
      b.a2 = (1.0 - k / q + k * k) * norm;
      sections.push_back(b);
    }
  }
  const std::vector<Biquad> once = sections;
  sections.insert(sections.end(), once.begin(), once.end());
  SignalVector h(n, 0.0);
  for (uint32_t t = 0; t < n; ++t) {
    double x = t == 0 ? 1.0 : 0.0;
    for (Biquad& b : sections) x = b.process(x);
    h[t] = x;
  }
  return h;
}

}  // namespace quorvex
