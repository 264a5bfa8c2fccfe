#pragma once

namespace quorvex {

// One second-order section in transposed direct form II, a0 normalised to
// 1, feedback entering with a minus sign:
//   y = b0 x + s1;  s1 = b1 x - a1 y + s2;  s2 = b2 x - a2 y.
// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). States start at 0.
struct Biquad {
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;

  double process(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// The quality factor of every section: the decimal 0.7071, not 1/sqrt(2).
inline constexpr double kSectionQ = 0.7071;

// Bilinear-transform Butterworth sections with Q = kSectionQ, the cutoff
// prewarped (K = tan(pi hz / sampleRate)) so the response is -3 dB there;
// two in series make one Linkwitz-Riley slope (-6 dB at hz). hz is used as
// given.
Biquad highPassSection(double hz, double sampleRate);
Biquad lowPassSection(double hz, double sampleRate);

}  // namespace quorvex
