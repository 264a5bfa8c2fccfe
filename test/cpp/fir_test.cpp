#include "fir/design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace quorvex {
namespace {

FirDesignRequest flatRequest(int32_t taps, const std::string& window, bool hybrid = false) {
  FirDesignRequest r;
  r.sampleRate = 48000.0;
  r.numTaps = taps;
  r.window = window;
  r.hybridMode = hybrid;
  return r;
}

TEST(FirSize, Rule) {
  const std::tuple<int32_t, uint32_t, uint32_t> cases[] = {
      {2, 3, 65536},          {3, 3, 65536},           {1000, 1001, 65536},      {1001, 1001, 65536},
      {16383, 16383, 65536},  {16384, 16385, 131072},  {16385, 16385, 131072},   {32768, 32769, 262144},
      {536870911, 536870911, 1u << 31}};
  for (const auto& [taps, length, transform] : cases) {
    const FirSize s = firSize(taps);
    EXPECT_EQ(s.taps, length) << taps;
    EXPECT_EQ(s.transform, transform) << taps;
  }
}

TEST(FirSize, OverflowBeyond536870911) {
  for (int32_t taps : {536870912, std::numeric_limits<int32_t>::max()}) {
    FirDesignRequest r = flatRequest(taps, "hann");
    EXPECT_THROW(
        {
          try {
            designCorrection(r);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "nextPowerOf2: overflow");
            throw;
          }
        },
        std::runtime_error);
  }
}

class FlatCurve : public ::testing::TestWithParam<std::tuple<std::string, double>> {};

TEST_P(FlatCurve, CentreTapAndTapSums) {
  const auto [window, expectedSum] = GetParam();
  const FirDesignResult d = designCorrection(flatRequest(1001, window));
  ASSERT_EQ(d.fir.size(), 1001u);
  const double n = 65536.0;
  EXPECT_NEAR(d.fir[500], 1.0 - 2.0 / n, 1e-12);
  for (int offset = 1; offset <= 500; ++offset) {
    const double x = (500.0 + offset) * 6.283185307179586 / 1000.0;
    const double w = window == "hann" ? 0.5 * (1 - std::cos(x)) : 1.0;
    const double expected = offset % 2 == 1 ? 0.0 : -2.0 / n * w;
    EXPECT_NEAR(d.fir[500 + offset], expected, 1e-12) << offset;
    EXPECT_NEAR(d.fir[500 - offset], d.fir[500 + offset], 1e-15) << offset;
  }
  const double sum = std::accumulate(d.fir.begin(), d.fir.end(), 0.0);
  EXPECT_NEAR(sum, expectedSum, 1e-5);
  EXPECT_LT(sum, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Windows, FlatCurve,
                         ::testing::Values(std::make_tuple("hann", 0.99237), std::make_tuple("", 0.98471)));

TEST(FirDesign, HannEndTapsAreZeroRectangularKeepsThem) {
  FirDesignRequest r = flatRequest(101, "hann");
  r.freqs = {100, 1000};
  r.mags = {3, -3};
  EXPECT_EQ(designCorrection(r).fir.front(), 0.0);
  EXPECT_EQ(designCorrection(r).fir.back(), 0.0);
  r.window = "Hann";  // names are exact, letter case included
  EXPECT_NE(designCorrection(r).fir.front(), 0.0);
}

TEST(TargetGains, GridEdgesAndCrossover) {
  FirDesignRequest r = flatRequest(1001, "hann", true);
  r.freqs = {10, 30000};
  r.mags = {-6, -6};  // a constant dip: +6 dB of correction wherever it applies
  const double boost = std::pow(10.0, 6.0 / 20.0);
  const SignalVector g = buildTargetGains(r, 65536);
  ASSERT_EQ(g.size(), 32769u);
  EXPECT_EQ(g[27], 1.0);       // 19.78 Hz
  EXPECT_EQ(g[204], 1.0);      // 149.41 Hz, below the crossover
  EXPECT_EQ(g[205], boost);    // 150.15 Hz
  EXPECT_EQ(g[27306], boost);  // 19999.51 Hz
  EXPECT_EQ(g[27307], 1.0);    // 20000.24 Hz
  r.hybridMode = false;
  EXPECT_EQ(buildTargetGains(r, 65536)[28], boost);  // 20.51 Hz
}

TEST(TargetGains, BoostLimitAndCuts) {
  FirDesignRequest r = flatRequest(1001, "hann");
  r.freqs = {1000};
  r.mags = {-20};
  EXPECT_NEAR(buildTargetGains(r, 65536)[1000], std::pow(10.0, 9.0 / 20.0), 1e-15);
  r.maxBoostDb = std::numeric_limits<double>::quiet_NaN();  // no limit at all
  EXPECT_NEAR(buildTargetGains(r, 65536)[1000], 10.0, 1e-13);
  r.mags = {6};
  EXPECT_NEAR(buildTargetGains(r, 65536)[1000], std::pow(10.0, -6.0 / 20.0), 1e-15);
}

TEST(TargetGains, InterpolationHoldsEndsAndFallsBackWithoutABracket) {
  FirDesignRequest r = flatRequest(1001, "hann");
  r.sampleRate = 65536.0;  // grid point j is exactly j Hz
  r.freqs = {100, 1000};
  r.mags = {0, -9};
  const SignalVector g = buildTargetGains(r, 65536);
  EXPECT_EQ(g[50], 1.0);
  EXPECT_NEAR(g[550], std::pow(10.0, 4.5 / 20.0), 1e-12);
  EXPECT_NEAR(g[5000], std::pow(10.0, 9.0 / 20.0), 1e-12);

  // Between the end points some pair always brackets f unless a point is NaN.
  r.freqs = {100, std::numeric_limits<double>::quiet_NaN(), 5000};
  r.mags = {-3, -3, -3};
  EXPECT_EQ(buildTargetGains(r, 65536)[2000], 1.0);
}

TEST(TargetGains, NanLevelMakesTheFirAllZero) {
  FirDesignRequest r = flatRequest(101, "hann");
  r.freqs = {1000};
  r.mags = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(designCorrection(r).fir, SignalVector(101, 0.0));
}

TEST(BassSections, CoefficientsAndClamps) {
  const SignalVector c = designBassSections(150.0, 48000.0);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_NEAR(c[0], 9.5060017e-5, 1e-12);
  EXPECT_NEAR(c[1], 1.9012003e-4, 1e-11);
  EXPECT_EQ(c[2], c[0]);
  EXPECT_NEAR(c[3], -1.9722335, 1e-7);
  EXPECT_NEAR(c[4], 0.9726137, 1e-7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c[i], c[i + 5]);

  EXPECT_EQ(designBassSections(0.5, 48000.0), designBassSections(1.0, 48000.0));
  EXPECT_EQ(designBassSections(30000.0, 48000.0), designBassSections(23520.0, 48000.0));
}

TEST(Design, HybridModeSelectsTheBassSections) {
  FirDesignRequest r = flatRequest(101, "hann", true);
  EXPECT_EQ(designCorrection(r).iirBass.size(), 10u);
  r.hybridMode = false;
  EXPECT_TRUE(designCorrection(r).iirBass.empty());
}

}  // namespace
}  // namespace quorvex
