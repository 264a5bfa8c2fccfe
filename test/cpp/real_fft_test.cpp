#include "dsp/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace quorvex {
namespace {

using detail::RealFftUnit;
using LongComplex = std::complex<long double>;

// The DFT summed in long double, each exponential from its own angle.
std::vector<LongComplex> oracle(const SignalVector& x) {
  const size_t n = x.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<LongComplex> roots(n);
  for (size_t j = 0; j < n; ++j) {
    const long double a = -2.0L * pi * static_cast<long double>(j) / static_cast<long double>(n);
    roots[j] = LongComplex(std::cos(a), std::sin(a));
  }
  std::vector<LongComplex> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    LongComplex sum = 0.0L;
    for (size_t t = 0; t < n; ++t) sum += static_cast<long double>(x[t]) * roots[(k * t) % n];
    out[k] = sum;
  }
  return out;
}

SignalVector noise(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  SignalVector x(n);
  for (double& v : x) v = g(rng);
  return x;
}

// Error against the oracle over the norm of the whole spectrum, by Parseval.
double relativeError(const ComplexVector& got, const std::vector<LongComplex>& want) {
  long double err = 0.0L;
  long double norm = 0.0L;
  for (size_t k = 0; k < want.size(); ++k) {
    const long double w = (k == 0 || k + 1 == want.size()) ? 1.0L : 2.0L;
    err += w * std::norm(LongComplex(got[k].real(), got[k].imag()) - want[k]);
    norm += w * std::norm(want[k]);
  }
  return static_cast<double>(std::sqrt(err / norm));
}

class RealFftSizes : public ::testing::TestWithParam<std::tuple<int, RealFftUnit>> {};

TEST_P(RealFftSizes, MatchesALongDoubleDftToRoundingAndRoundTrips) {
  const uint32_t n = 1u << std::get<0>(GetParam());
  const RealFftUnit unit = std::get<1>(GetParam());
  const SignalVector x = noise(n, n);
  ComplexVector bins(n / 2 + 1);
  detail::realFft(x.data(), n, bins.data(), unit);
  const double logN = std::max(1.0, std::log2(static_cast<double>(n)));
  EXPECT_LE(relativeError(bins, oracle(x)), 1e-15 * logN);
  SignalVector back(n);
  detail::inverseRealFft(bins.data(), n, back.data(), unit);
  double err = 0.0;
  double norm = 0.0;
  for (uint32_t t = 0; t < n; ++t) {
    err += (back[t] - x[t]) * (back[t] - x[t]);
    norm += x[t] * x[t];
  }
  EXPECT_LE(std::sqrt(err / norm), 1e-15 * logN);
}

INSTANTIATE_TEST_SUITE_P(
    PowersOfTwo, RealFftSizes,
    ::testing::Combine(::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12),
                       ::testing::Values(RealFftUnit::Baseline, RealFftUnit::Best)),
    [](const ::testing::TestParamInfo<RealFftSizes::ParamType>& p) {
      return "n2pow" + std::to_string(std::get<0>(p.param)) +
             (std::get<1>(p.param) == RealFftUnit::Best ? "Best" : "Baseline");
    });

// Properties at sizes beyond the oracle's reach (2^21 and up take their
// twiddles from the octant's table): an impulse at t0 is the pure phasor,
// the units agree, the inverse gives the samples back.
TEST(RealFft, AnImpulseIsAPhasorAndTheUnitsAgreeAtLargeSizes) {
  for (const uint32_t n : {1u << 16, 1u << 20, 1u << 21, 1u << 22}) {
    SignalVector x(n, 0.0);
    const uint32_t t0 = 12345;
    x[t0] = 1.0;
    const ComplexVector bins = realFft(x);
    double worst = 0.0;
    const long double pi = 3.141592653589793238462643383279502884L;
    for (uint32_t k = 0; k <= n / 2; k += 97) {
      const long double a = -2.0L * pi * static_cast<long double>((uint64_t{k} * t0) % n) / n;
      worst = std::max(worst,
                       std::abs(bins[k] - std::complex<double>(static_cast<double>(std::cos(a)),
                                                               static_cast<double>(std::sin(a)))));
    }
    EXPECT_LE(worst, 1e-15 * std::log2(static_cast<double>(n)));
    const SignalVector y = noise(n, 7);
    ComplexVector a(n / 2 + 1), b(n / 2 + 1);
    detail::realFft(y.data(), n, a.data(), RealFftUnit::Baseline);
    detail::realFft(y.data(), n, b.data(), RealFftUnit::Best);
    double diff = 0.0, norm = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
      diff += std::norm(a[k] - b[k]);
      norm += std::norm(a[k]);
    }
    EXPECT_LE(std::sqrt(diff / norm), 1e-15 * std::log2(static_cast<double>(n)));
    const SignalVector back = inverseRealFft(b);
    double err = 0.0, power = 0.0;
    for (uint32_t t = 0; t < n; ++t) {
      err += (back[t] - y[t]) * (back[t] - y[t]);
      power += y[t] * y[t];
    }
    EXPECT_LE(std::sqrt(err / power), 1e-15 * std::log2(static_cast<double>(n))) << n;
  }
}

TEST(RealFft, APaddedInputIsTheZeroPaddedTransform) {
  for (const uint32_t n : {2u, 8u, 64u, 1024u}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{n / 2 + 1}, size_t{n - 1}}) {
      SignalVector padded = noise(n, static_cast<unsigned>(count + 3));
      for (size_t i = count; i < n; ++i) padded[i] = 0.0;
      for (const RealFftUnit unit : {RealFftUnit::Baseline, RealFftUnit::Best}) {
        ComplexVector want(n / 2 + 1), got(n / 2 + 1);
        detail::realFft(padded.data(), n, want.data(), unit);
        detail::realFftPadded(padded.data(), count, n, got.data(), unit);
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << n << " " << count;
      }
    }
  }
}

// The forward that spends its samples runs the same passes through other
// buffers, whichever of the two the first pass writes (odd and even counts).
TEST(RealFft, SpendingTheSamplesGivesTheSameBins) {
  for (const uint32_t n : {1u, 2u, 8u, 64u, 1024u, 1u << 21, 1u << 22}) {
    const SignalVector x = noise(n, n + 5);
    ComplexVector want(n / 2 + 1);
    realFft(x.data(), n, want.data());
    SignalVector spent = x;
    const ComplexVector got = realFft(std::move(spent));
    EXPECT_TRUE(spent.empty());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(got[k], want[k]) << n << " " << k;
  }
}

TEST(ComplexFft, MatchesALongDoubleDftAndRoundTrips) {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (const uint32_t n : {1u, 2u, 4u, 8u, 16u, 32u, 512u, 2048u}) {
    const SignalVector re = noise(n, n + 1), im = noise(n, n + 2);
    ComplexVector x(n);
    for (uint32_t t = 0; t < n; ++t) x[t] = {re[t], im[t]};
    ComplexVector got = x;
    complexFft(got.data(), n, false);
    long double err = 0.0L, norm = 0.0L;
    for (uint32_t k = 0; k < n; ++k) {
      LongComplex want = 0.0L;
      for (uint32_t t = 0; t < n; ++t) {
        const long double a = -2.0L * pi * static_cast<long double>((uint64_t{k} * t) % n) / n;
        want += LongComplex(x[t].real(), x[t].imag()) * LongComplex(std::cos(a), std::sin(a));
      }
      err += std::norm(LongComplex(got[k].real(), got[k].imag()) - want);
      norm += std::norm(want);
    }
    const double logN = std::max(1.0, std::log2(static_cast<double>(n)));
    EXPECT_LE(static_cast<double>(std::sqrt(err / norm)), 1e-15 * logN) << n;
    complexFft(got.data(), n, true);
    for (uint32_t t = 0; t < n; ++t) EXPECT_NEAR(std::abs(got[t] - x[t]), 0.0, 1e-14 * logN) << n;
  }
}

TEST(RealFft, RefusesALengthThatIsNotAPowerOfTwo) {
  SignalVector x(12, 0.0);
  ComplexVector bins(7);
  EXPECT_THROW(realFft(x.data(), 12, bins.data()), std::invalid_argument);
  EXPECT_THROW(realFft(x.data(), 0, bins.data()), std::invalid_argument);
}

}  // namespace
}  // namespace quorvex
