#include "dsp/biquad.h"

#include <cmath>

#include "common/constants.h"

namespace quorvex {
namespace {

double prewarp(double hz, double sampleRate) { return std::tan(kPi * hz / sampleRate); }

// The high-pass section's coefficients; the low-pass shares a1, a2 and n.
Biquad highPassFromPrewarp(double k) {
  const double n = 1.0 / (1.0 + k / kSectionQ + k * k);
  Biquad s;
  s.b0 = n;
  s.b1 = -2.0 * n;
  s.b2 = n;
  s.a1 = 2.0 * (k * k - 1.0) * n;
  s.a2 = (1.0 - k / kSectionQ + k * k) * n;
  return s;
}

}  // namespace

Biquad highPassSection(double hz, double sampleRate) {
  return highPassFromPrewarp(prewarp(hz, sampleRate));
}

Biquad lowPassSection(double hz, double sampleRate) {
  const double k = prewarp(hz, sampleRate);
  Biquad s = highPassFromPrewarp(k);
  s.b0 = k * k * s.b0;
  s.b1 = 2.0 * s.b0;
  s.b2 = s.b0;
  return s;
}

}  // namespace quorvex
