#include "dsp/spectrum.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/constants.h"
#include "dsp/fft.h"

namespace quorvex {

SignalVector welch(const SignalVector& x, size_t from, size_t to, uint32_t segment) {
  SignalVector psd(segment / 2 + 1, 0.0);
  to = std::min(to, x.size());
  if (to < from + segment) return psd;
  SignalVector window(segment);
  double windowPower = 0.0;
  for (uint32_t n = 0; n < segment; ++n) {
    window[n] = 0.5 * (1.0 - std::cos(kTwoPi * n / segment));
    windowPower += window[n] * window[n];
  }
  size_t segments = 0;
  ComplexVector z(segment);
  for (size_t at = from; at + segment <= to; at += segment / 2, ++segments) {
    for (uint32_t n = 0; n < segment; ++n) z[n] = window[n] * x[at + n];
    fft(z, false);
    for (size_t j = 0; j < psd.size(); ++j) psd[j] += std::norm(z[j]);
  }
  for (double& v : psd) v /= windowPower * static_cast<double>(segments);
  return psd;
}

ComplexVector minimumPhaseLog(const SignalVector& logGain, uint32_t n) {
  // The real cepstrum, folded onto the positive times: the causal sequence
  // whose log spectrum has this real part. The gain is real and even, so
  // either transform's sign gives the same cepstrum.
  ComplexVector c(n);
  for (size_t k = 0; k <= n / 2; ++k) c[k] = logGain[k];
  for (size_t k = 1; k < n / 2; ++k) c[n - k] = logGain[k];
  fft(c, true);
  for (uint32_t i = 1; i < n / 2; ++i) c[i] = 2.0 * c[i].real();
  c[0] = c[0].real();
  c[n / 2] = c[n / 2].real();
  for (uint32_t i = n / 2 + 1; i < n; ++i) c[i] = 0.0;
  // The core transform's forward sign is positive: its conjugate is the
  // analysis convention's spectrum of the real sequence.
  fft(c, false);
  c.resize(n / 2 + 1);
  for (auto& v : c) v = std::conj(v);
  return c;
}

}  // namespace quorvex
