/*
 * Fills a buffer with a sine of exponentially growing phase, scaling each sample by one of two
 * fade rules before optional float rounding.
 */
#include "dsp/sweep.h"

#include <cmath>

#include "common/constants.h"

namespace quorvex {

SignalVector exponentialSweep(const ExponentialSweep& s) {
  const uint32_t n = s.samples;
  SignalVector x(n, 0.0);
  const double l = s.lnRatio;
  const double k = (s.durationSec / l) * s.twoPiF1;
  for (uint32_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    // The slope is twoPiF1 * exp(t * l / T), so the frequency starts at f1 and reaches f2 at t =
    // T.
    const double phase = (std::exp(((di / s.sampleRate) * l) / s.durationSec) - 1.0) * k;
    double g = s.peak;
    if (s.fade == ExponentialSweep::Fade::QuarterSine) {
      // Where the fades overlap, fade-in wins; a zero length skips its division.
      if (di < s.fadeIn) {
        g = s.peak * std::sin(di * (kPi / 2.0) / s.fadeIn);
      } else if (static_cast<double>(n - i) <= s.fadeOut) {
        g = s.peak * std::sin(static_cast<double>(n - i) * (kPi / 2.0) / s.fadeOut);
      }
    } else {
      if (di < s.fadeIn) g *= 0.5 * (1.0 - std::cos(kPi * di / s.fadeIn));
      // Counts down to 0, so a nonzero fadeOut silences the last sample; overlapping fades
      // multiply.
      const double fromEnd = static_cast<double>(n - 1 - i);
      if (fromEnd < s.fadeOut) g *= 0.5 * (1.0 - std::cos(kPi * fromEnd / s.fadeOut));
    }
    const double v = std::sin(phase) * g;
    x[i] = s.roundToFloat ? static_cast<double>(static_cast<float>(v)) : v;
  }
  return x;
}

}  // namespace quorvex
