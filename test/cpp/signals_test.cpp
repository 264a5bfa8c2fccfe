#include "measure/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs fn on a thread that has never drawn, so the random state starts at 1.
template <typename Fn>
auto onFreshThread(Fn fn) {
  decltype(fn()) result{};
  std::thread worker([&] { result = fn(); });
  worker.join();
  return result;
}

// Independent model of the C rand() recurrence the noise draws from.
struct ReferenceLcg {
  uint32_t state = 1;
  int next() {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
  }
  double uniform() { return (next() / 32767.0) * 2.0 - 1.0; }
};

// Samples from a generator followed by the draw that comes next on that thread.
struct DrawnSignal {
  SignalVector v;
  int nextDraw = -1;
};

DrawnSignal generateFresh(const std::function<void(SignalVector&)>& generate) {
  return onFreshThread([&] {
    DrawnSignal out;
    generate(out.v);
    out.nextDraw = randomSource();
    return out;
  });
}

// The (n+1)-th value of a fresh sequence.
int drawAfter(uint32_t n) {
  ReferenceLcg lcg;
  for (uint32_t i = 0; i < n; ++i) lcg.next();
  return lcg.next();
}

// ---------------------------------------------------------------- counts

struct CountCase {
  double durationSec;
  uint32_t count;
  bool fits;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.durationSec << " s"; }

class SampleCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(SampleCountTest, TruncatesTowardZero) {
  EXPECT_EQ(sampleCount(GetParam().durationSec), GetParam().count);
  EXPECT_EQ(sampleCountFits(GetParam().durationSec), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, SampleCountTest,
    ::testing::Values(CountCase{1.0, 48000, true}, CountCase{5.0, 240000, true},
                      CountCase{1.9999 / 48000.0, 1, true}, CountCase{0.5 / 48000.0, 0, true},
                      CountCase{0.0, 0, true}, CountCase{-1.0, 0, true}, CountCase{kNaN, 0, true},
                      CountCase{89478.0, 4294944000u, true}, CountCase{89479.0, UINT32_MAX, false},
                      CountCase{kInf, UINT32_MAX, false}));

// ---------------------------------------------------------------- lengths

struct GeneratorCase {
  std::string name;
  std::function<void(SignalVector&, double)> generate;
};

void PrintTo(const GeneratorCase& c, std::ostream* os) { *os << c.name; }

class GeneratorLengthTest : public ::testing::TestWithParam<GeneratorCase> {};

TEST_P(GeneratorLengthTest, OneSecondIs48000Samples) {
  SignalVector v(7, 9.0);  // stale contents must be replaced, not appended to
  GetParam().generate(v, 1.0);
  EXPECT_EQ(v.size(), 48000u);
}

TEST_P(GeneratorLengthTest, UnderOneSampleIsEmpty) {
  SignalVector v(7, 9.0);
  GetParam().generate(v, 0.9 / 48000.0);
  EXPECT_TRUE(v.empty());
}

INSTANTIATE_TEST_SUITE_P(
    AllSignals, GeneratorLengthTest,
    ::testing::Values(
        GeneratorCase{"Sweep", generateLogSweep}, GeneratorCase{"Pink", generatePinkNoise},
        GeneratorCase{"White", generateWhiteNoise},
        GeneratorCase{"LowBand",
                      [](SignalVector& v, double d) { generateBandNoise(v, d, 30.0, 80.0); }},
        GeneratorCase{"MidBand",
                      [](SignalVector& v, double d) { generateBandNoise(v, d, 500.0, 2000.0); }},
        GeneratorCase{"Multitone", generateMultitone}),
    [](const ::testing::TestParamInfo<GeneratorCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- random source

TEST(RandomSource, FreshThreadFollowsTheRandRecurrence) {
  // Draws on this thread must not advance another thread's sequence.
  for (int i = 0; i < 10; ++i) randomSource();

  const std::vector<int> draws = onFreshThread([] {
    std::vector<int> out(2000);
    for (int& d : out) d = randomSource();
    return out;
  });
  ASSERT_EQ(draws[0], 41);
  ReferenceLcg lcg;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    ASSERT_EQ(draws[i], lcg.next()) << "draw " << i;
  }
}

// ---------------------------------------------------------------- sweep

double sweepPhase(uint32_t i, double durationSec) {
  const double l = std::log(2160.0);
  const double k = (durationSec / l) * 62.83185307179586;
  return (std::exp(((i / 48000.0) * l) / durationSec) - 1.0) * k;
}

class LogSweepLongTest : public ::testing::TestWithParam<double> {};

TEST_P(LogSweepLongTest, FadesOnlyTheOuter2400Samples) {
  const double duration = GetParam();
  SignalVector v;
  generateLogSweep(v, duration);
  const uint32_t n = static_cast<uint32_t>(v.size());
  ASSERT_GE(n, 4800u);

  EXPECT_EQ(v[0], 0.0);
  for (uint32_t i = 2400; i <= n - 2401; ++i) {
    ASSERT_EQ(v[i], std::sin(sweepPhase(i, duration)) * 0.707) << "sample " << i;
  }
  EXPECT_EQ(v[n - 1], std::sin(sweepPhase(n - 1, duration)) * (0.707 * std::sin(kPi / 4800.0)));
}

INSTANTIATE_TEST_SUITE_P(Durations, LogSweepLongTest, ::testing::Values(0.1, 0.25, 1.0));

TEST(LogSweep, FadeInWinsWhereTheFadesOverlap) {
  // 0.05 s is 2400 samples: the fade-in spans the whole sweep and the last
  // sample keeps sin(2399 pi / 4800). At 0.075 s (3600 samples) samples
  // 1200..2399 lie in both fades and take the fade-in.
  for (double duration : {0.05, 0.075}) {
    SignalVector v;
    generateLogSweep(v, duration);
    const uint32_t n = static_cast<uint32_t>(v.size());
    for (uint32_t i = 0; i < n; ++i) {
      const double g = i < 2400 ? 0.707 * std::sin(i * (kPi / 2.0) / 2400.0)
                                : 0.707 * std::sin((n - i) * (kPi / 2.0) / 2400.0);
      ASSERT_EQ(v[i], std::sin(sweepPhase(i, duration)) * g)
          << "duration " << duration << " sample " << i;
    }
  }
}

TEST(LogSweep, DrawsNothing) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generateLogSweep(v, 0.1); });
  EXPECT_EQ(s.nextDraw, 41);
}

// ---------------------------------------------------------------- noise

TEST(WhiteNoise, HalfScaledUniformDrawsOnFreshThread) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generateWhiteNoise(v, 0.01); });
  ASSERT_EQ(s.v.size(), 480u);
  EXPECT_EQ(s.v[0], 0.5 * ((41 / 32767.0) * 2.0 - 1.0));
  ReferenceLcg lcg;
  for (std::size_t i = 0; i < s.v.size(); ++i) {
    ASSERT_EQ(s.v[i], 0.5 * lcg.uniform()) << "sample " << i;
    ASSERT_LE(std::fabs(s.v[i]), 0.5);
  }
  EXPECT_EQ(s.nextDraw, drawAfter(480));
}

TEST(PinkNoise, MatchesKelletFilterOnTheSameDraws) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generatePinkNoise(v, 0.1); });
  ASSERT_EQ(s.v.size(), 4800u);

  ReferenceLcg lcg;
  std::array<double, 7> b{};
  for (std::size_t i = 0; i < s.v.size(); ++i) {
    const double u = lcg.uniform();
    b[0] = 0.99886 * b[0] + 0.0555179 * u;
    b[1] = 0.99332 * b[1] + 0.0750759 * u;
    b[2] = 0.969 * b[2] + 0.153852 * u;
    b[3] = 0.8665 * b[3] + 0.3104856 * u;
    b[4] = 0.55 * b[4] + 0.5329522 * u;
    b[5] = -0.7616 * b[5] - 0.016898 * u;
    const double expected = 0.1 * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362 * u);
    b[6] = 0.115926 * u;
    ASSERT_EQ(s.v[i], expected) << "sample " << i;
  }
  EXPECT_EQ(s.nextDraw, drawAfter(4800));
}

// ---------------------------------------------------------------- band noise

// Filters x in place through one section, using only its coefficients.
void filterTdf2(const detail::Biquad& c, SignalVector& x) {
  double s1 = 0.0, s2 = 0.0;
  for (double& v : x) {
    const double y = c.b0 * v + s1;
    s1 = c.b1 * v - c.a1 * y + s2;
    s2 = c.b2 * v - c.a2 * y;
    v = y;
  }
}

std::complex<double> response(const detail::Biquad& c, double hz) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * kPi * hz / 48000.0);  // z^-1
  return (c.b0 + c.b1 * zi + c.b2 * zi * zi) / (1.0 + c.a1 * zi + c.a2 * zi * zi);
}

double db(double gain) { return 20.0 * std::log10(gain); }

TEST(BandNoise, IsPinkNoiseThroughTwoHighAndTwoLowSectionsThenFinished) {
  const DrawnSignal band =
      generateFresh([](SignalVector& v) { generateBandNoise(v, 0.1, 500.0, 2000.0); });
  DrawnSignal expected = generateFresh([](SignalVector& v) { generatePinkNoise(v, 0.1); });
  for (const detail::Biquad& c : {detail::highPassSection(500.0), detail::highPassSection(500.0),
                                  detail::lowPassSection(2000.0), detail::lowPassSection(2000.0)}) {
    filterTdf2(c, expected.v);
  }
  finishTestSignal(expected.v);

  ASSERT_EQ(band.v.size(), expected.v.size());
  for (std::size_t i = 0; i < band.v.size(); ++i) {
    ASSERT_EQ(band.v[i], expected.v[i]) << "sample " << i;
  }
  EXPECT_EQ(band.nextDraw, drawAfter(4800));
}

struct BandEdge {
  double lowHz;
  double highHz;
  bool atLow;  // which edge is measured
};

void PrintTo(const BandEdge& e, std::ostream* os) {
  *os << e.lowHz << ".." << e.highHz << " Hz at " << (e.atLow ? e.lowHz : e.highHz);
}

class BandEdgeTest : public ::testing::TestWithParam<BandEdge> {};

TEST_P(BandEdgeTest, LinkwitzRileyPairIsMinus6dBAtItsEdge) {
  const auto [low, high, atLow] = GetParam();
  const double edge = atLow ? low : high;
  const std::array<detail::Biquad, 4> sections = {
      detail::highPassSection(low), detail::highPassSection(low), detail::lowPassSection(high),
      detail::lowPassSection(high)};
  const detail::Biquad& own = atLow ? sections[0] : sections[2];
  const detail::Biquad& other = atLow ? sections[2] : sections[0];

  // With the cutoff prewarped, one section has |H| = Q at its edge, so a pair
  // gives Q^2 = 0.49999 (-6.0207 dB) with Q = 0.7071; exactly 1/sqrt(2) would give 0.5.
  const double pairGain = std::norm(response(own, edge));
  EXPECT_NEAR(pairGain, 0.7071 * 0.7071, 1e-10);
  const double pairDb = db(pairGain);
  const double combinedDb = pairDb + db(std::norm(response(other, edge)));
  EXPECT_LE(combinedDb, db(0.5) + 1e-3);
  EXPECT_GE(combinedDb, db(0.5) - 0.25);  // the other pair's skirt, 0.17 dB for 30..80 Hz

  // Drive the whole cascade with a sine at the edge; after 2 s of settling,
  // project one second (whole periods at every edge used) onto sin and cos.
  SignalVector x(3 * 48000);
  for (uint32_t i = 0; i < x.size(); ++i) x[i] = std::sin(2.0 * kPi * edge * (i / 48000.0));
  for (const detail::Biquad& c : sections) filterTdf2(c, x);
  double re = 0.0, im = 0.0;
  for (uint32_t i = 2 * 48000; i < x.size(); ++i) {
    const double w = 2.0 * kPi * edge * (i / 48000.0);
    re += x[i] * std::sin(w);
    im += x[i] * std::cos(w);
  }
  const double measuredDb = db(2.0 * std::hypot(re, im) / 48000.0);
  EXPECT_NEAR(measuredDb, combinedDb, 0.01);
}

TEST_P(BandEdgeTest, StopsTwoOctavesOutside) {
  const auto [low, high, atLow] = GetParam();
  const double probe = atLow ? low / 4.0 : high * 4.0;
  double gainDb = 0.0;
  for (const detail::Biquad& c : {detail::highPassSection(low), detail::highPassSection(low),
                                  detail::lowPassSection(high), detail::lowPassSection(high)}) {
    gainDb += db(std::abs(response(c, probe)));
  }
  EXPECT_LT(gainDb, -40.0);
}

INSTANTIATE_TEST_SUITE_P(Bands, BandEdgeTest,
                         ::testing::Values(BandEdge{30.0, 80.0, true}, BandEdge{30.0, 80.0, false},
                                           BandEdge{500.0, 2000.0, true},
                                           BandEdge{500.0, 2000.0, false}));

struct ClampCase {
  std::string name;
  double lowHz, highHz;        // given edges
  double clampLow, clampHigh;  // the edges they must act as
  double nearLow, nearHigh;    // edges just inside the range, which must differ
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class BandClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(BandClampTest, OutOfRangeEdgesActAsTheLimit) {
  const ClampCase& c = GetParam();
  auto band = [](double lowHz, double highHz) {
    return generateFresh([=](SignalVector& v) { generateBandNoise(v, 0.1, lowHz, highHz); }).v;
  };
  const SignalVector clamped = band(c.lowHz, c.highHz);
  EXPECT_EQ(clamped, band(c.clampLow, c.clampHigh));
  // Guards against edges being ignored altogether.
  EXPECT_NE(clamped, band(c.nearLow, c.nearHigh));
}

INSTANTIATE_TEST_SUITE_P(Edges, BandClampTest,
                         ::testing::Values(ClampCase{"BelowOneHz", 0.2, 80.0, 1.0, 80.0, 2.0, 80.0},
                                           ClampCase{"AboveLimit", 500.0, 30000.0, 500.0, 23520.0,
                                                     500.0, 20000.0}),
                         [](const ::testing::TestParamInfo<ClampCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- multitone

TEST(Multitone, LogSpacedTonesWithPhasesFromThe32FirstDraws) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generateMultitone(v, 0.1); });
  EXPECT_EQ(s.nextDraw, drawAfter(32));

  ReferenceLcg lcg;
  std::array<double, 32> freq{}, phase{};
  for (int k = 0; k < 32; ++k) {
    freq[k] = 20.0 * std::pow(1000.0, k / 31.0);
    phase[k] = (lcg.next() / 32767.0) * (2.0 * kPi);
  }
  EXPECT_NEAR(freq[31], 20000.0, 1e-9);
  SignalVector expected(4800);
  for (uint32_t i = 0; i < expected.size(); ++i) {
    const double t = i / 48000.0;
    for (int k = 0; k < 32; ++k) expected[i] += std::sin(freq[k] * (2.0 * kPi) * t + phase[k]);
  }
  finishTestSignal(expected);

  ASSERT_EQ(s.v.size(), expected.size());
  for (std::size_t i = 0; i < s.v.size(); ++i) {
    ASSERT_EQ(s.v[i], expected[i]) << "sample " << i;
  }
}

TEST(Multitone, DrawsItsPhasesEvenWhenEmpty) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generateMultitone(v, 0.0); });
  EXPECT_TRUE(s.v.empty());
  EXPECT_EQ(s.nextDraw, drawAfter(32));
}

// ---------------------------------------------------------------- finishing

struct FinishCase {
  std::string name;
  SignalVector in;
  SignalVector out;
};

void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }

class FinishValuesTest : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishValuesTest, GivesExactValues) {
  SignalVector v = GetParam().in;
  finishTestSignal(v);
  ASSERT_EQ(v.size(), GetParam().out.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_DOUBLE_EQ(v[i], GetParam().out[i]) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishValuesTest,
    ::testing::Values(
        FinishCase{"Empty", {}, {}}, FinishCase{"SinglePositive", {0.3}, {0.5}},
        FinishCase{"SingleNegative", {-2.0}, {-0.5}}, FinishCase{"AllZero", {0, 0, 0}, {0, 0, 0}},
        FinishCase{"NaNBecomesZero", {kNaN, 1.0}, {0.0, 0.5}},
        // n = 4, F = 2: fade factors 0, sin(pi/4), 1, sin(pi/4).
        FinishCase{"InfinitiesBecomeZero", {kInf, -kInf, 2.0, 0.0}, {0.0, 0.0, 0.5, 0.0}},
        // n = 3, F = 1: only sample 0 is faded. Peaks up to 1e-12 keep their level.
        FinishCase{"PeakAtThresholdUnscaled", {0.0, 1e-12, -1e-13}, {0.0, 1e-12, -1e-13}},
        FinishCase{"PeakAboveThresholdScaled", {0.0, 2e-12, -1e-12}, {0.0, 0.5, -0.25}}),
    [](const ::testing::TestParamInfo<FinishCase>& p) { return p.param.name; });

struct FadeCase {
  uint32_t n;
  uint32_t fade;
};

void PrintTo(const FadeCase& c, std::ostream* os) { *os << "n=" << c.n << " F=" << c.fade; }

class FinishFadeTest : public ::testing::TestWithParam<FadeCase> {};

TEST_P(FinishFadeTest, QuarterSineFadesAtBothEnds) {
  const auto [n, f] = GetParam();
  SignalVector v(n, 1.0);
  finishTestSignal(v);
  ASSERT_EQ(v.size(), n);
  EXPECT_EQ(v[0], 0.0);
  for (uint32_t j = 0; j < f; ++j) {
    ASSERT_DOUBLE_EQ(v[j], 0.5 * std::sin(j * (kPi / 2.0) / f)) << "head " << j;
    ASSERT_DOUBLE_EQ(v[n - 1 - j], 0.5 * std::sin((j + 1) * (kPi / 2.0) / f)) << "tail " << j;
  }
  for (uint32_t i = f; i < n - f; ++i) {
    ASSERT_EQ(v[i], 0.5) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FinishFadeTest,
                         ::testing::Values(FadeCase{2, 1}, FadeCase{5, 2}, FadeCase{4800, 2400},
                                           FadeCase{4801, 2400}, FadeCase{48000, 2400}));

TEST(FinishTestSignal, PeakNeverExceedsHalf) {
  const SignalVector noise = generateFresh([](SignalVector& s) { generateWhiteNoise(s, 0.5); }).v;
  const std::size_t mid = noise.size() / 2;

  // Largest sample outside the fades: it ends at exactly 0.5.
  SignalVector v = noise;
  for (double& x : v) x *= 7.0;
  v[mid] = -20.0;
  finishTestSignal(v);
  EXPECT_DOUBLE_EQ(v[mid], -0.5);
  for (double x : v) ASSERT_LE(std::fabs(x), 0.5);

  // Largest sample inside the fade-in: it is scaled to 0.5 and then faded.
  v = noise;
  for (double& x : v) x *= 7.0;
  v[10] = 40.0;
  finishTestSignal(v);
  EXPECT_LT(v[10], 0.5);
  for (double x : v) ASSERT_LE(std::fabs(x), 0.5);
}

}  // namespace
}  // namespace quorvex
