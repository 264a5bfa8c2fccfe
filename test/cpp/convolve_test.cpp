#include "dsp/convolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fixtures.h"

namespace quorvex {
namespace {

void expectNear(const SignalVector& actual, const SignalVector& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

size_t peakIndex(const SignalVector& v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end(), [](double a, double b) {
                               return std::fabs(a) < std::fabs(b);
                             }) -
                             v.begin());
}

class ConvolveAgainstDirect : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(ConvolveAgainstDirect, MatchesTheDirectSum) {
  const auto [n, m] = GetParam();
  SignalVector signal = testing::randomSignal(n, 1);
  const SignalVector filter = testing::randomSignal(m, 2);
  const SignalVector expected = testing::directConvolution(signal, filter);
  fftConvolve(signal, filter);
  expectNear(signal, expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ConvolveAgainstDirect,
                         ::testing::Values(std::pair<size_t, size_t>{1, 1}, std::pair<size_t, size_t>{3, 2},
                                           std::pair<size_t, size_t>{100, 7}, std::pair<size_t, size_t>{7, 100},
                                           std::pair<size_t, size_t>{513, 512}, std::pair<size_t, size_t>{1000, 1}));

TEST(FftConvolve, SmallCases) {
  SignalVector a = {1, 2, 3};
  fftConvolve(a, {1, 1});
  expectNear(a, {1, 3, 5, 3}, 1e-14);

  SignalVector delayed = {1, 2, 3};
  fftConvolve(delayed, {0, 1});
  expectNear(delayed, {0, 1, 2, 3}, 1e-14);

  SignalVector one = {3};
  fftConvolve(one, {-2});
  expectNear(one, {-6}, 1e-15);
}

TEST(FftConvolve, EmptyOperandLeavesTheSignal) {
  SignalVector signal = {1, 2, 3};
  fftConvolve(signal, {});
  EXPECT_EQ(signal, (SignalVector{1, 2, 3}));
  SignalVector empty;
  fftConvolve(empty, {1, 2});
  EXPECT_TRUE(empty.empty());
}

TEST(FftConvolve, NonFiniteOutputsAreZero) {
  SignalVector signal = {1, std::numeric_limits<double>::quiet_NaN(), 3};
  fftConvolve(signal, {1, 1});
  EXPECT_EQ(signal, SignalVector(4, 0.0));
}

TEST(FftDeconvolve, OutputLengths) {
  const std::tuple<size_t, size_t, size_t> cases[] = {{1, 1, 2}, {4, 4, 8}, {3, 5, 16}, {480000, 480000, 1048576}};
  for (const auto& [n, m, p] : cases) {
    SignalVector signal(n, 0.5);
    fftDeconvolve(signal, SignalVector(m, 0.25), 1e-6);
    EXPECT_EQ(signal.size(), p) << n << " " << m;
  }
}

TEST(FftDeconvolve, SelfGivesAnImpulseJustBelowOne) {
  const SignalVector reference = testing::randomSignal(1000, 5);
  SignalVector signal = reference;
  fftDeconvolve(signal, reference, 1e-6);
  ASSERT_EQ(signal.size(), 2048u);
  EXPECT_LT(signal[0], 1.0);
  EXPECT_GT(signal[0], 0.999);
  for (size_t i = 1; i < signal.size(); ++i) EXPECT_NEAR(signal[i], 0.0, 1e-3) << i;
}

TEST(FftDeconvolve, LaggingAndLeadingParts) {
  const size_t n = 1000, d = 37;
  const SignalVector reference = testing::randomSignal(n, 9);
  SignalVector lagging(n, 0.0), leading(n, 0.0);
  for (size_t i = 0; i + d < n; ++i) {
    lagging[i + d] = reference[i];
    leading[i] = reference[i + d];
  }
  fftDeconvolve(lagging, reference, 1e-6);
  fftDeconvolve(leading, reference, 1e-6);
  EXPECT_EQ(peakIndex(lagging), d);
  EXPECT_EQ(peakIndex(leading), 2048 - d);
}

TEST(FftDeconvolve, ZeroReferenceGivesZeros) {
  SignalVector signal = testing::randomSignal(10, 1);
  fftDeconvolve(signal, SignalVector(10, 0.0), 1e-6);
  EXPECT_EQ(signal, SignalVector(32, 0.0));
}

TEST(FftDeconvolve, NanInEitherOperandGivesZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SignalVector a = {1, nan, 3, 4};
  fftDeconvolve(a, {1, 2, 3, 4}, 1e-6);
  EXPECT_EQ(a, SignalVector(8, 0.0));
  SignalVector b = {1, 2, 3, 4};
  fftDeconvolve(b, {1, 2, nan, 4}, 1e-6);
  EXPECT_EQ(b, SignalVector(8, 0.0));
}

TEST(FftDeconvolve, EmptyOperandLeavesTheSignal) {
  SignalVector signal = {1, 2};
  fftDeconvolve(signal, {}, 1e-6);
  EXPECT_EQ(signal, (SignalVector{1, 2}));
}

}  // namespace
}  // namespace quorvex
