#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

namespace quorvex {
namespace {

// The transform as written: bit reversal by the incremental reversed
// counter, then for every stage one cos/sin pair and, in every block, the
// twiddle restarted at 1 and advanced by w = w * wlen after each butterfly;
// the inverse multiplies by r = 1 / n at the end (unless scale is false, for
// the unscaled entry point). Kept verbatim as the reference that the blocked,
// vectorised transform must reproduce bit for bit.
void writtenFft(ComplexVector& data, bool inverse, bool scale = true) {
  const auto n = static_cast<uint32_t>(data.size());
  if (n < 2) return;
  for (uint32_t i = 1, j = 0; i < n; ++i) {
    uint32_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  auto* z = reinterpret_cast<double*>(data.data());
  for (uint64_t len = 2; len <= n; len <<= 1) {
    double theta = 6.283185307179586 / static_cast<double>(len);
    if (inverse) theta = -theta;
    const double wc = std::cos(theta);
    const double ws = std::sin(theta);
    const uint64_t half = len / 2;
    for (uint64_t s = 0; s < n; s += len) {
      double wr = 1.0, wi = 0.0;
      for (uint64_t k = 0; k < half; ++k) {
        double* a = z + 2 * (s + k);
        double* b = z + 2 * (s + k + half);
        const double vr = b[0] * wr - b[1] * wi;
        const double vi = b[0] * wi + b[1] * wr;
        const double ur = a[0], ui = a[1];
        a[0] = ur + vr;
        a[1] = ui + vi;
        b[0] = ur - vr;
        b[1] = ui - vi;
        const double nr = wr * wc - wi * ws;
        wi = wr * ws + wi * wc;
        wr = nr;
      }
    }
  }
  if (inverse && scale) {
    const double r = 1.0 / static_cast<double>(n);
    for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(n); ++i) z[i] *= r;
  }
}

constexpr detail::FftUnit kUnits[] = {detail::FftUnit::Baseline, detail::FftUnit::Best};

const char* unitName(detail::FftUnit unit) {
  return unit == detail::FftUnit::Best ? "best unit" : "baseline unit";
}

// Equal bytes, or NaN on both sides. Which NaN comes out when two meet is
// not part of the written algorithm: IEEE 754 leaves it open, x86 returns the
// first operand's, and which operand is first is the register allocator's
// choice, so the written code itself gives other NaN bits under -O0 than
// under -O2, or under clang. Every other value, zeros' signs included, must
// match exactly.
bool sameValue(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult sameValues(const ComplexVector& got, const ComplexVector& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  if (std::memcmp(got.data(), want.data(), got.size() * sizeof got[0]) == 0) {
    return ::testing::AssertionSuccess();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sameValue(got[i].real(), want[i].real()) || !sameValue(got[i].imag(), want[i].imag())) {
      return ::testing::AssertionFailure() << "element " << i << " of " << got.size() << ": got "
                                           << got[i] << ", want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

double fromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Finite values of every binary exponent from the subnormals to about 1e300
// (large enough that sums do not overflow at 2^22 points), either sign.
double wideValue(std::mt19937_64& rng) {
  const uint64_t mantissa = rng() & ((uint64_t{1} << 52) - 1);
  const uint64_t exponent = rng() % 2020;  // biased exponent 0 (subnormal) .. 2019
  const uint64_t sign = rng() & 1;
  return fromBits(sign << 63 | exponent << 52 | mantissa);
}

ComplexVector wideData(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ComplexVector v(n);
  for (auto& x : v) {
    const double re = wideValue(rng);
    x = {re, wideValue(rng)};
  }
  return v;
}

// Mostly zeros of either sign, the rest subnormals, ordinary and huge
// values: the results mix signed zeros, finite values, overflows to
// infinity and the NaNs of inf - inf.
ComplexVector sparseData(size_t n, uint64_t seed) {
  const double others[] = {5e-324, -2.2250738585072009e-308, 1e-310, 0.75,
                           -3.0,   1.7976931348623157e308,   -1e308, 1e200};
  std::mt19937_64 rng(seed);
  const auto one = [&] {
    if (rng() % 16 != 0) return rng() % 2 == 0 ? 0.0 : -0.0;
    return others[rng() % (sizeof others / sizeof others[0])];
  };
  ComplexVector v(n);
  for (auto& x : v) {
    const double re = one();
    x = {re, one()};
  }
  return v;
}

// Ordinary values with infinities and NaNs (both signs, several payloads)
// scattered in.
ComplexVector specialData(size_t n, uint64_t seed) {
  const double specials[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             fromBits(0xfff8000000000000),
                             fromBits(0x7ff0000000000001),
                             fromBits(0x7ffc00000000abcd)};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> ordinary(-1.0, 1.0);
  const auto one = [&] {
    return rng() % 256 == 0 ? specials[rng() % (sizeof specials / sizeof specials[0])]
                            : ordinary(rng);
  };
  ComplexVector v(n);
  for (auto& x : v) {
    const double re = one();
    x = {re, one()};
  }
  return v;
}

// Wide values in the even places, sparse ones in the odd places.
ComplexVector mixedData(size_t n, uint64_t seed) {
  ComplexVector v = wideData(n, seed);
  const ComplexVector sparse = sparseData(n, seed + 1);
  for (size_t i = 1; i < n; i += 2) v[i] = sparse[i];
  return v;
}

ComplexVector testData(int kind, size_t n, uint64_t seed) {
  if (kind == 0) return wideData(n, seed);
  if (kind == 1) return sparseData(n, seed);
  if (kind == 2) return specialData(n, seed);
  return mixedData(n, seed);
}

const char* kDataNames[] = {"wide", "sparse", "special", "mixed"};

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

std::string sizeName(const ::testing::TestParamInfo<unsigned>& p) {
  return "n2pow" + std::to_string(p.param);
}

// Every power of two from 2 to 2^22, both directions, every vector unit: the
// same bytes as the written transform.
class FftAgainstWritten : public ::testing::TestWithParam<unsigned> {};

TEST_P(FftAgainstWritten, SameBytesOnEveryUnit) {
  const size_t n = size_t{1} << GetParam();
  // Past 2^16 points the scattered NaNs reach every output, so the special
  // values would only repeat the NaN test; the wide and sparse values go
  // together there, to keep the large sizes quick.
  const std::vector<int> kinds = n <= 65536 ? std::vector<int>{0, 1, 2} : std::vector<int>{3};
  for (const int kind : kinds) {
    const ComplexVector x = testData(kind, n, GetParam());
    for (const bool inverse : {false, true}) {
      // The written inverse scales in a pass of its own at the end, so its
      // unscaled result, then multiplied by 1/n, gives both references.
      ComplexVector want = x;
      writtenFft(want, inverse, false);
      for (const auto unit : kUnits) {
        const std::string what = std::to_string(n) + " points, " + kDataNames[kind] + " values, " +
                                 (inverse ? "inverse, " : "forward, ") + unitName(unit);
        if (inverse) {
          ComplexVector unscaled = x;
          detail::fft(reinterpret_cast<double*>(unscaled.data()), static_cast<uint32_t>(n), true,
                      false, unit);
          EXPECT_TRUE(sameValues(unscaled, want)) << what << " without the 1/n";
        }
      }
      if (inverse) {
        const double r = 1.0 / static_cast<double>(n);
        for (auto& v : want) v = {v.real() * r, v.imag() * r};
      }
      for (const auto unit : kUnits) {
        ComplexVector got = x;
        detail::fft(got, inverse, unit);
        EXPECT_TRUE(sameValues(got, want))
            << n << " points, " << kDataNames[kind] << " values, "
            << (inverse ? "inverse, " : "forward, ") << unitName(unit);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftAgainstWritten, ::testing::Range(1u, 23u), sizeName);

// The fused entry points the convolution uses: the same bytes as filling the
// buffer and running the written transform.
class FusedEntryPoints : public ::testing::TestWithParam<unsigned> {};

TEST_P(FusedEntryPoints, MatchFillThenTransform) {
  const size_t n = size_t{1} << GetParam();
  const ComplexVector a = sparseData(n, 100 + GetParam());
  const ComplexVector b = wideData(n, 200 + GetParam());
  for (const size_t count : {size_t{1}, n / 2 + 1, n}) {
    SignalVector x(count);
    for (size_t i = 0; i < count; ++i) x[i] = a[i].real();
    ComplexVector want(n);
    for (size_t i = 0; i < count; ++i) want[i] = x[i];
    writtenFft(want, false);
    for (const auto unit : kUnits) {
      ComplexVector got(n, {7.0, 7.0});  // old contents are not read
      detail::fftOfReal(x.data(), count, reinterpret_cast<double*>(got.data()),
                        static_cast<uint32_t>(n), unit);
      EXPECT_TRUE(sameValues(got, want))
          << n << " points, " << count << " real inputs, " << unitName(unit);
    }
  }
  for (const auto combine :
       {detail::BinCombine::Product, detail::BinCombine::RegularisedQuotient}) {
    const double eps = 1e-3;
    ComplexVector want(n);
    for (size_t k = 0; k < n; ++k) {
      const double ar = a[k].real(), ai = a[k].imag(), br = b[k].real(), bi = b[k].imag();
      if (combine == detail::BinCombine::Product) {
        want[k] = {ar * br - ai * bi, ar * bi + ai * br};
      } else {
        const double d = br * br + bi * bi + eps;
        want[k] = {(ar * br + ai * bi) / d, (ai * br - ar * bi) / d};
      }
    }
    writtenFft(want, true, false);
    for (const auto unit : kUnits) {
      ComplexVector got = a;
      detail::inverseFftOfBins(reinterpret_cast<double*>(got.data()),
                               reinterpret_cast<const double*>(b.data()), static_cast<uint32_t>(n),
                               combine, eps, unit);
      EXPECT_TRUE(sameValues(got, want))
          << n << " points, " << (combine == detail::BinCombine::Product ? "product" : "quotient")
          << ", " << unitName(unit);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FusedEntryPoints,
                         ::testing::Values(0u, 1u, 2u, 5u, 9u, 10u, 11u, 14u, 17u), sizeName);

TEST(NextPowerOf2, Table) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 1},
                                                 {1, 1},
                                                 {2, 2},
                                                 {3, 4},
                                                 {5, 8},
                                                 {65536, 65536},
                                                 {65537, 131072},
                                                 {(1u << 31) - 1, 1u << 31},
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
