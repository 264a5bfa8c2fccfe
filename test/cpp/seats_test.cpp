#include "correction/seats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace quorvex {
namespace {

constexpr double kFs = 48000.0;

// The window written out sample by sample, as its comment in seats.h
// states it: a half-cosine rise over preSec before the direct sound, flat
// for the first half of the fall, a half-cosine over the rest.
double windowAt(const WindowSpec& w, double hz, double t) {
  const double pre = std::max(1.0, std::round(w.preSec * kFs));
  const double fall = windowSeconds(w, hz) * kFs;
  if (t <= -pre || t >= fall) return 0.0;
  if (t < 0.0) return 0.5 * (1.0 + std::cos(M_PI * t / pre));
  if (t <= fall / 2) return 1.0;
  return 0.5 * (1.0 + std::cos(M_PI * (t - fall / 2) / (fall / 2)));
}

TEST(WindowedResponse, IsTheDirectSumOfTheWindowedResponse) {
  SeatMeasurement m;
  m.ir.resize(30000);
  m.latency = 1234.37;  // between samples
  for (size_t k = 0; k < m.ir.size(); ++k)
    m.ir[k] = std::sin(0.37 * static_cast<double>(k)) * std::exp(-static_cast<double>(k) / 6000.0) +
              (k == 1234 ? 1 : 0);
  const SignalVector freqs = {10.0, 33.3, 101.0, 999.0, 7001.0, 21000.0};
  for (const WindowSpec& w :
       {WindowSpec{}, WindowSpec{15.0, 0.3, 0.002, 0.001}, WindowSpec{0.0, 0.5, 0.002, 0.001}}) {
    const ComplexVector got = windowedResponse(m, freqs, w);
    for (size_t i = 0; i < freqs.size(); ++i) {
      std::complex<double> want = 0.0;
      for (size_t k = 0; k < m.ir.size(); ++k) {
        const double t = static_cast<double>(k) - m.latency;
        const double weight = w.cycles > 0.0 ? windowAt(w, freqs[i], t) : 1.0;
        want += weight * m.ir[k] * std::polar(1.0, -2.0 * M_PI * freqs[i] * t / kFs);
      }
      EXPECT_NEAR(std::abs(got[i] - want), 0.0, 1e-9 * std::max(1.0, std::abs(want)))
          << "cycles " << w.cycles << " at " << freqs[i] << " Hz";
    }
  }
}

TEST(WindowedResponse, LengthensBelowTheModalRegionWithinItsBounds) {
  const WindowSpec w;
  EXPECT_DOUBLE_EQ(windowSeconds(w, 10000.0), 0.006 * (1.0 + 1e-4));
  EXPECT_DOUBLE_EQ(windowSeconds(w, 100.0), 1.0);  // 60 cycles doubled, held at a second
  EXPECT_DOUBLE_EQ(windowSeconds({15.0, 1.0, 0.002, 0.001}, 200.0), 15.0 / 200.0 * 1.25);
  EXPECT_DOUBLE_EQ(windowSeconds({15.0, 1.0, 0.002, 0.001}, 20000.0), 0.002);
}

}  // namespace
}  // namespace quorvex
