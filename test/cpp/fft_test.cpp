#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures.h"

namespace quorvex {
namespace {

ComplexVector randomComplex(size_t n, uint32_t seed) {
  const SignalVector re = testing::randomSignal(n, seed);
  const SignalVector im = testing::randomSignal(n, seed + 1);
  ComplexVector v(n);
  for (size_t i = 0; i < n; ++i) v[i] = {re[i], im[i]};
  return v;
}

double maxError(const ComplexVector& a, const ComplexVector& b) {
  double e = 0.0;
  for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

class FftAgainstDft : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(FftAgainstDft, MatchesTheNaiveTransform) {
  const auto [n, inverse] = GetParam();
  const ComplexVector x = randomComplex(n, static_cast<uint32_t>(n));
  ComplexVector y = x;
  fft(y, inverse);
  EXPECT_LT(maxError(y, testing::naiveDft(x, inverse)), 1e-12 * static_cast<double>(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftAgainstDft,
                         ::testing::Combine(::testing::Values(2, 4, 8, 16, 64, 256, 1024),
                                            ::testing::Bool()));

TEST(Fft, ForwardUsesThePositiveExponent) {
  ComplexVector x = {0, 1, 0, 0};
  fft(x, false);
  const ComplexVector expected = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  EXPECT_LT(maxError(x, expected), 1e-15);

  ComplexVector delta = {1, 0, 0, 0};
  fft(delta, false);
  EXPECT_LT(maxError(delta, {1, 1, 1, 1}), 1e-15);
}

TEST(Fft, InverseCarriesTheScaling) {
  ComplexVector x = {4, 0, 0, 0};
  fft(x, true);
  EXPECT_LT(maxError(x, {1, 1, 1, 1}), 1e-15);
}

TEST(Fft, LengthsBelowTwoAreUntouched) {
  for (bool inverse : {false, true}) {
    ComplexVector empty;
    fft(empty, inverse);
    EXPECT_TRUE(empty.empty());
    ComplexVector one = {{3.5, -2.0}};
    fft(one, inverse);
    EXPECT_EQ(one[0], std::complex<double>(3.5, -2.0));  // not scaled by 1/1 either
  }
}

TEST(Fft, RoundTripAt65536) {
  const ComplexVector x = randomComplex(65536, 7);
  ComplexVector y = x;
  fft(y, false);
  fft(y, true);
  EXPECT_LT(maxError(x, y), 1e-11);
}

TEST(Fft, RealEvenSequencesHaveRealEvenTransforms) {
  const size_t n = 64;
  const SignalVector half = testing::randomSignal(n / 2 + 1, 3);
  ComplexVector x(n);
  for (size_t i = 0; i <= n / 2; ++i) x[i] = x[(n - i) % n] = half[i];
  fft(x, true);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(x[i].imag(), 0.0, 1e-15);
    EXPECT_NEAR(x[i].real(), x[(n - i) % n].real(), 1e-15);
  }
}

TEST(NextPowerOf2, Table) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 1},         {1, 1},          {2, 2},           {3, 4},
      {5, 8},         {65536, 65536},  {65537, 131072},  {(1u << 31) - 1, 1u << 31},
      {1u << 31, 1u << 31}};
  for (const auto& [count, expected] : cases) EXPECT_EQ(nextPowerOf2(count), expected) << count;
}

TEST(NextPowerOf2, OverflowAbove2To31) {
  for (uint64_t count : {(uint64_t{1} << 31) + 1, uint64_t{1} << 32, UINT64_MAX}) {
    try {
      nextPowerOf2(count);
      ADD_FAILURE() << count;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "nextPowerOf2: overflow");
    }
  }
}

}  // namespace
}  // namespace quorvex
