#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "wavelet/transform.h"

namespace quorvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The transform as written: every cell a direct sum over k = -K ... K in
// increasing order, each term's exponential, cosine and sine evaluated in
// place. The k range is cut to the offsets whose sample index lies in the
// signal; the others are skipped, so they add nothing.
WaveletMap literalTransform(const SignalVector& signal, double fs) {
  const auto length = static_cast<int64_t>(signal.size());
  WaveletMap map;
  map.numTimes = static_cast<int32_t>(length / 15 < 1 ? 1 : length / 15);
  const double top = 0.45 * fs < 20000.0 ? 0.45 * fs : 20000.0;
  const double r = top / 40.0;
  const int64_t numTimes = map.numTimes;
  map.freqs.resize(80);
  map.times.resize(numTimes);
  map.z.resize(80 * numTimes);
  for (int i = 0; i < 80; ++i) {
    const double f = 40.0 * std::pow(r, i / 79.0);
    map.freqs[i] = f;
    const double omega = kTwoPi * f;
    const double sigma = 6.0 / omega;
    const double kReal = (sigma * 4.0) * fs;
    int64_t bigK = -1;
    if (!std::isnan(kReal) && kReal >= -2147483648.0 && kReal <= 2147483647.0) {
      bigK = static_cast<int32_t>(kReal);
    }
    for (int64_t j = 0; j < numTimes; ++j) {
      map.times[j] = static_cast<double>(15 * j) / fs;
      double c = 0.0;
      double s = 0.0;
      for (int64_t k = std::max(-bigK, -15 * j); k <= std::min(bigK, length - 1 - 15 * j); ++k) {
        const int64_t n = 15 * j + k;
        const double tau = static_cast<double>(k) / fs;
        const double a = tau / sigma;
        const double w = std::exp(a * (-0.5) * a) * signal[n];
        c += std::cos(omega * tau) * w;
        s += std::sin(omega * tau) * w;
      }
      map.z[i * numTimes + j] = 20.0 * std::log10(std::sqrt(s * s + c * c) + 1e-12);
    }
  }
  double m = -999.0;
  for (double v : map.z) {
    if (v > m) m = v;
  }
  for (double& v : map.z) v -= m;
  return map;
}

// Equal bit patterns, or NaN on both sides (the payload is not part of the contract).
bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

::testing::AssertionResult sameVector(const char* what, const SignalVector& got,
                                      const SignalVector& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << what << ": size " << got.size() << ", expected " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sameValue(got[i], want[i])) {
      return ::testing::AssertionFailure() << what << "[" << i << "] = " << got[i] << ", expected "
                                           << want[i] << " (" << (got[i] - want[i]) << " apart)";
    }
  }
  return ::testing::AssertionSuccess();
}

SignalVector noise(size_t length, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> dist(0.0, 0.3);
  SignalVector x(length);
  for (double& v : x) v = dist(rng);
  return x;
}

enum class OddSamples { None, NaN, NaNAndInfinities };

struct OracleCase {
  const char* name;
  double fs;
  size_t length;
  OddSamples odd;  // non-finite samples planted in the noise
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class WaveletOracle : public ::testing::TestWithParam<OracleCase> {};

// Bit-for-bit agreement with the literal sums for every sweep and thread count.
TEST_P(WaveletOracle, MatchesLiteralSumsBitForBit) {
  const OracleCase& param = GetParam();
  SignalVector x = noise(param.length, static_cast<unsigned>(param.length) * 7919u + 1u);
  // A NaN near the end turns the last cells of every row into NaN, which the
  // search for the maximum must pass over. An infinite sample makes some cells
  // +inf, so the whole map becomes -inf or NaN.
  if (param.odd != OddSamples::None) x[param.length - 20] = kNaN;
  if (param.odd == OddSamples::NaNAndInfinities) {
    x[param.length / 3] = kInf;
    x[param.length / 2] = -kInf;
  }
  const WaveletMap want = literalTransform(x, param.fs);
  // The default kernel budget, and one so small (997 terms, a multiple of no
  // block size) that rows split into runs whose sums carry across batches.
  for (const size_t budget : {size_t{0}, size_t{997}}) {
    for (const auto sweep : {detail::ColumnSweep::Baseline, detail::ColumnSweep::Best}) {
      for (const unsigned threads : {1u, 3u, 15u, 0u}) {
        if (budget > 0 && threads > 3) continue;
        SCOPED_TRACE("threads " + std::to_string(threads) +
                     (sweep == detail::ColumnSweep::Best ? ", best sweep" : ", baseline sweep") +
                     ", kernel budget " + std::to_string(budget));
        const WaveletMap got =
            detail::waveletTransform(x, param.fs, threads, sweep, nullptr, budget);
        ASSERT_EQ(got.numTimes, want.numTimes);
        EXPECT_TRUE(sameVector("freqs", got.freqs, want.freqs));
        EXPECT_TRUE(sameVector("times", got.times, want.times));
        EXPECT_TRUE(sameVector("z", got.z, want.z));
      }
    }
  }
}

// Lengths mix whole and partial 16-column blocks and one or several 256-column
// work units; the short ones run into the window clamp at |k| < L.
INSTANTIATE_TEST_SUITE_P(
    Signals, WaveletOracle,
    ::testing::Values(OracleCase{"fs48000_len3001", 48000.0, 3001, OddSamples::None},
                      OracleCase{"fs44100_len1200_nan", 44100.0, 1200, OddSamples::NaN},
                      OracleCase{"fs44100_len900_nanInf", 44100.0, 900,
                                 OddSamples::NaNAndInfinities},
                      OracleCase{"fs96000_len2000", 96000.0, 2000, OddSamples::None},
                      OracleCase{"fs8000_len4100", 8000.0, 4100, OddSamples::None},
                      OracleCase{"fs80_len5000", 80.0, 5000, OddSamples::None},
                      OracleCase{"fs0_len300", 0.0, 300, OddSamples::None},
                      OracleCase{"fsMinus48000_len700", -48000.0, 700, OddSamples::None},
                      OracleCase{"fsNaN_len400", kNaN, 400, OddSamples::None},
                      OracleCase{"fs1e12_len200", 1e12, 200, OddSamples::None},
                      OracleCase{"fsSubnormal_len100", 1e-310, 100, OddSamples::None},
                      OracleCase{"fs48000_len1", 48000.0, 1, OddSamples::None},
                      OracleCase{"fs1e12_len14", 1e12, 14, OddSamples::None},
                      OracleCase{"fs0_len1", 0.0, 1, OddSamples::None}),
    [](const ::testing::TestParamInfo<OracleCase>& p) { return std::string(p.param.name); });

class WaveletImpulse : public ::testing::TestWithParam<double> {};

// A unit sample at n = 0 meets only the term k = -15 j, so a cell is the
// Gaussian at that offset (or the floor outside the window) relative to
// column 0, which holds the Gaussian's peak.
TEST_P(WaveletImpulse, FollowsTheGaussianEnvelope) {
  const double fs = GetParam();
  SignalVector x(1500, 0.0);
  x[0] = 1.0;
  const WaveletMap map = waveletTransform(x, fs, 1);
  ASSERT_EQ(map.numTimes, 100);
  const double peak = 20.0 * std::log10(1.0 + 1e-12);
  for (int i = 0; i < 80; ++i) {
    const double sigma = 6.0 / (kTwoPi * map.freqs[i]);
    const auto bigK = static_cast<int32_t>((sigma * 4.0) * fs);
    for (int j = 0; j < map.numTimes; ++j) {
      const double a = 15.0 * j / (fs * sigma);
      const double want = 15 * j <= bigK ? 20.0 * std::log10(std::exp(-0.5 * a * a) + 1e-12) - peak
                                         : 20.0 * std::log10(1e-12) - peak;
      const double got = map.z[i * map.numTimes + j];
      if (j == 0) {
        ASSERT_EQ(got, 0.0) << "row " << i;
      } else {
        ASSERT_NEAR(got, want, 1e-9) << "row " << i << ", column " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SampleRates, WaveletImpulse, ::testing::Values(48000.0, 44100.0, 8000.0));

struct ZeroCase {
  double fs;
  size_t length;
};

void PrintTo(const ZeroCase& c, std::ostream* os) {
  *os << c.length << " samples at " << c.fs << " Hz";
}

class WaveletSilence : public ::testing::TestWithParam<ZeroCase> {};

// Every cell sits on the -240 dB floor, so the normalised map is all zeros.
TEST_P(WaveletSilence, GivesAnAllZeroMap) {
  const ZeroCase param = GetParam();
  // The formulas themselves: the entry refuses a NaN rate before them.
  const WaveletMap map = detail::waveletTransform(SignalVector(param.length, 0.0), param.fs, 4,
                                                  detail::ColumnSweep::Best);
  ASSERT_EQ(map.z.size(), 80u * map.numTimes);
  for (size_t c = 0; c < map.z.size(); ++c) ASSERT_EQ(map.z[c], 0.0) << "cell " << c;
}

INSTANTIATE_TEST_SUITE_P(Lengths, WaveletSilence,
                         ::testing::Values(ZeroCase{48000.0, 0}, ZeroCase{48000.0, 14},
                                           ZeroCase{48000.0, 4800}, ZeroCase{96000.0, 1000},
                                           ZeroCase{kNaN, 100}, ZeroCase{1e12, 30}));

struct ShapeCase {
  size_t length;
  int32_t numTimes;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.length << " samples"; }

class WaveletShape : public ::testing::TestWithParam<ShapeCase> {};

// One instant per 15 samples, never fewer than one, at 15 j / fs seconds.
TEST_P(WaveletShape, HasOneInstantPerHop) {
  const ShapeCase param = GetParam();
  const WaveletMap map = waveletTransform(noise(param.length, 3), 48000.0);
  EXPECT_EQ(map.numTimes, param.numTimes);
  ASSERT_EQ(map.times.size(), static_cast<size_t>(param.numTimes));
  EXPECT_EQ(map.freqs.size(), 80u);
  EXPECT_EQ(map.z.size(), 80u * param.numTimes);
  const double expectedTimes[] = {0.0, 0.0003125, 0.000625};
  for (int32_t j = 0; j < param.numTimes; ++j) EXPECT_DOUBLE_EQ(map.times[j], expectedTimes[j]);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WaveletShape,
                         ::testing::Values(ShapeCase{0, 1}, ShapeCase{14, 1}, ShapeCase{15, 1},
                                           ShapeCase{29, 1}, ShapeCase{30, 2}, ShapeCase{45, 3}));

struct AxisCase {
  double fs;
  double top;
};

void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.fs << " Hz"; }

class WaveletAxis : public ::testing::TestWithParam<AxisCase> {};

// 80 frequencies evenly spaced on a log axis from 40 Hz to the top frequency.
TEST_P(WaveletAxis, RunsFromFortyHertzToTheTop) {
  const AxisCase param = GetParam();
  const SignalVector f =
      detail::waveletTransform(SignalVector(), param.fs, 1, detail::ColumnSweep::Best).freqs;
  ASSERT_EQ(f.size(), 80u);
  EXPECT_EQ(f[0], 40.0);
  EXPECT_NEAR(f[79], param.top, 1e-9 * param.top);
  const double step = std::pow(param.top / 40.0, 1.0 / 79.0);
  for (int i = 1; i < 80; ++i) EXPECT_NEAR(f[i] / f[i - 1], step, 1e-12) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(SampleRates, WaveletAxis,
                         ::testing::Values(AxisCase{48000.0, 20000.0}, AxisCase{44100.0, 19845.0},
                                           AxisCase{96000.0, 20000.0}, AxisCase{kNaN, 20000.0},
                                           AxisCase{80.0, 36.0}));

TEST(WaveletEntry, RefusesSamplesAndRatesThatGiveNoMap) {
  SignalVector odd(4800, 0.1);
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {kNaN, inf, -inf}) {
    odd[17] = bad;
    EXPECT_THROW(
        {
          try {
            waveletTransform(odd, 48000.0, 1);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "signal darf nur endliche Werte enthalten");
            throw;
          }
        },
        std::invalid_argument);
  }
  for (double rate : {0.0, -48000.0, kNaN, inf, -inf}) {
    try {
      waveletTransform(SignalVector(100, 0.1), rate, 1);
      ADD_FAILURE() << rate;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "sampleRate muss > 0 sein") << rate;
    }
  }
  EXPECT_EQ(waveletTransform(SignalVector(100, 0.1), 1e12, 1).numTimes, 6);
}

TEST(WaveletAxis, MatchesTheTabulatedFrequenciesAt48k) {
  const SignalVector f = waveletTransform(SignalVector(), 48000.0).freqs;
  EXPECT_NEAR(f[1], 43.2737, 5e-5);
  EXPECT_NEAR(f[40], 930.309, 5e-4);
  EXPECT_NEAR(f[78], 18486.97, 5e-3);
  EXPECT_NEAR(f[1] / f[0], 1.08184, 5e-6);
}

}  // namespace
}  // namespace quorvex
