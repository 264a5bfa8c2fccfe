#include "startsweep/signals.h"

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

#include "common/constants.h"
#include "dsp/biquad.h"
#include "dsp/fft.h"

namespace quorvex {
namespace {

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

// A few samples kept from the generator as it stands: any change to the
// order of its arithmetic shows here, bit for bit.
struct Golden {
  std::size_t index;
  double value;
};

void expectGolden(const SignalVector& v, std::initializer_list<Golden> samples) {
  for (const Golden& g : samples) {
    ASSERT_LT(g.index, v.size());
    EXPECT_EQ(v[g.index], g.value) << "sample " << g.index;
  }
}

// Sign changes of v in [from, to): twice the cycles a sine makes there, as
// long as every half cycle holds a sample (below half the sample rate).
int signChanges(const SignalVector& v, std::size_t from, std::size_t to) {
  int changes = 0;
  for (std::size_t i = from + 1; i < to; ++i) changes += (v[i - 1] < 0.0) != (v[i] < 0.0);
  return changes;
}

TEST(LogSweep, GoldenSamples) {
  SignalVector v;
  generateLogSweep(v, 1.0);
  expectGolden(v, {{0, 0.0},
                   {1, 0x1.453725f9d298ap-21},
                   {2400, -0x1.cbd307ac057ddp-2},
                   {24000, 0x1.670f7762f98bbp-1},
                   {45599, -0x1.4fc17391df06ap-1},
                   {47999, -0x1.6e47bd5ab0352p-14}});
}

TEST(LogSweep, RisesExponentiallyFrom10HzTo21600Hz) {
  // Cycles between two instants of an exponential sweep from f1 to f2 over
  // T: T f1 / ln(f2/f1) (r^(t2/T) - r^(t1/T)), r = f2/f1.
  const double duration = 2.0;
  SignalVector v;
  generateLogSweep(v, duration);
  const double lnRatio = std::log(21600.0 / 10.0);
  auto cycles = [&](double t1, double t2) {
    return duration * 10.0 / lnRatio *
           (std::exp(lnRatio * t2 / duration) - std::exp(lnRatio * t1 / duration));
  };
  // from just after the fade-in to just before the fade-out, in eighths
  for (int w = 0; w < 8; ++w) {
    const double t1 = 0.05 + w * (duration - 0.1) / 8.0;
    const double t2 = t1 + (duration - 0.1) / 8.0;
    const int measured = signChanges(v, static_cast<std::size_t>(t1 * 48000.0),
                                     static_cast<std::size_t>(t2 * 48000.0));
    EXPECT_NEAR(measured, 2.0 * cycles(t1, t2), 2.0 + 1e-3 * 2.0 * cycles(t1, t2))
        << "window " << w;
  }
  // the last 50 ms, fade-out included, run at 21 to 21.6 kHz
  const int tail = signChanges(v, v.size() - 2400, v.size());
  EXPECT_NEAR(tail, 2.0 * cycles(duration - 0.05, duration), 3.0);
}

TEST(LogSweep, PeaksAt0707BetweenQuarterSineFades) {
  for (double duration : {0.05, 0.075, 0.25, 1.0}) {
    SignalVector v;
    generateLogSweep(v, duration);
    const std::size_t n = v.size();
    EXPECT_EQ(v[0], 0.0);
    double inner = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // the fades bound the envelope; where both apply, the fade-in wins
      const auto fromStart = static_cast<double>(i);
      const auto toEnd = static_cast<double>(n - i);
      const double fade = i < 2400 ? std::sin(fromStart * (kPi / 2.0) / 2400.0)
                                   : (n - i < 2400 ? std::sin(toEnd * (kPi / 2.0) / 2400.0) : 1.0);
      ASSERT_LE(std::fabs(v[i]), 0.707 * fade + 1e-15) << duration << " s, sample " << i;
      if (i >= 2400 && n - i > 2400) inner = std::max(inner, std::fabs(v[i]));
    }
    if (n > 4800 + 4800) {
      EXPECT_NEAR(inner, 0.707, 1e-4) << duration;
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

// Mean power per octave band [f, 2f) of v (48 kHz), in dB.
std::vector<double> octavePowersDb(const SignalVector& v, const std::vector<double>& bandStarts) {
  uint32_t n = 1;
  while (n < v.size()) n *= 2;
  ComplexVector x(n);
  for (std::size_t i = 0; i < v.size(); ++i) x[i] = v[i];
  fft(x, false);
  std::vector<double> out;
  for (double f : bandStarts) {
    const auto lo = static_cast<std::size_t>(f * n / 48000.0);
    const auto hi = static_cast<std::size_t>(2.0 * f * n / 48000.0);
    double sum = 0.0;
    for (std::size_t k = lo; k < hi; ++k) sum += std::norm(x[k]);
    out.push_back(10.0 * std::log10(sum / static_cast<double>(hi - lo)));
  }
  return out;
}

TEST(PinkNoise, GoldenSamplesAndTheDrawsThatMadeThem) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generatePinkNoise(v, 0.1); });
  ASSERT_EQ(s.v.size(), 4800u);
  expectGolden(s.v, {{0, -0x1.507fd8d78f512p-3},
                     {1, -0x1.368b663379ed4p-4},
                     {2, -0x1.3c2cc4e252b92p-3},
                     {1000, 0x1.e744aa1a0aa42p-6},
                     {4799, 0x1.65c53d72e34ep-3}});
  EXPECT_EQ(s.nextDraw, drawAfter(4800));  // one draw per sample
}

TEST(PinkNoise, FallsThreeDecibelsPerOctave) {
  const SignalVector v = generateFresh([](SignalVector& x) { generatePinkNoise(x, 20.0); }).v;
  const std::vector<double> starts = {40, 80, 160, 320, 640, 1280, 2560, 5120};
  const std::vector<double> db = octavePowersDb(v, starts);
  for (std::size_t b = 1; b < db.size(); ++b) {
    EXPECT_NEAR(db[b] - db[b - 1], -3.01, 0.5) << starts[b] << " Hz";
  }
}

// ---------------------------------------------------------------- band noise

std::complex<double> response(const Biquad& c, double hz) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * kPi * hz / 48000.0);  // z^-1
  return (c.b0 + c.b1 * zi + c.b2 * zi * zi) / (1.0 + c.a1 * zi + c.a2 * zi * zi);
}

double db(double gain) { return 20.0 * std::log10(gain); }

TEST(BandNoise, GoldenSamplesAndTheDrawsThatMadeThem) {
  const DrawnSignal s =
      generateFresh([](SignalVector& v) { generateBandNoise(v, 0.1, 500.0, 2000.0); });
  ASSERT_EQ(s.v.size(), 4800u);
  expectGolden(s.v, {{0, 0.0},
                     {1, -0x1.8aa8c19bc08d7p-22},
                     {100, 0x1.5a4cc092e7f02p-10},
                     {2400, -0x1.dc70971bf4445p-5},
                     {4000, -0x1.8ded941b1dcb3p-7},
                     {4799, 0x1.f717fa657645fp-14}});
  EXPECT_EQ(s.nextDraw, drawAfter(4800));
}

TEST(BandNoise, KeepsItsBandAndStopsTwoOctavesAway) {
  const SignalVector v =
      generateFresh([](SignalVector& x) { generateBandNoise(x, 10.0, 500.0, 2000.0); }).v;
  const std::vector<double> db = octavePowersDb(v, {62.5, 500, 1000, 8000});
  EXPECT_GT(db[1] - db[0], 40.0);  // three octaves below the band
  EXPECT_GT(db[2] - db[3], 40.0);  // two octaves above it
  EXPECT_NEAR(db[1], db[2], 4.0);  // the pink slope inside
  double peak = 0.0;
  for (double x : v) peak = std::max(peak, std::fabs(x));
  EXPECT_EQ(peak, 0.5);  // finished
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
  std::array<Biquad, 4> sections = {highPassSection(low, 48000.0), highPassSection(low, 48000.0),
                                    lowPassSection(high, 48000.0), lowPassSection(high, 48000.0)};
  const Biquad own = atLow ? sections[0] : sections[2];
  const Biquad other = atLow ? sections[2] : sections[0];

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
  for (double& v : x) {
    for (Biquad& c : sections) v = c.process(v);
  }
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
  for (const Biquad& c : {highPassSection(low, 48000.0), highPassSection(low, 48000.0),
                          lowPassSection(high, 48000.0), lowPassSection(high, 48000.0)}) {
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

TEST(Multitone, GoldenSamplesAndThe32DrawsThatMadeThem) {
  const DrawnSignal s = generateFresh([](SignalVector& v) { generateMultitone(v, 0.1); });
  EXPECT_EQ(s.nextDraw, drawAfter(32));
  ASSERT_EQ(s.v.size(), 4800u);
  expectGolden(s.v, {{0, 0.0},
                     {1, -0x1.b70316bf52835p-21},
                     {100, 0x1.634b153ecc4d6p-7},
                     {2400, 0x1.238f84f79dc8fp-5},
                     {4000, -0x1.ca16c9b0139e2p-5},
                     {4799, -0x1.521dafdf832ap-15}});
}

TEST(Multitone, Holds32EqualTonesLogSpacedFrom20HzTo20kHz) {
  // 8 s, Hann-windowed: bins of 1/8 Hz and little leakage between the tones
  const SignalVector v = generateFresh([](SignalVector& x) { generateMultitone(x, 8.0); }).v;
  const uint32_t n = 524288;
  ComplexVector x(n);
  for (std::size_t i = 0; i < v.size(); ++i) {
    x[i] =
        v[i] *
        (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(v.size())));
  }
  fft(x, false);
  const double binHz = 48000.0 / n;
  double weakest = std::numeric_limits<double>::infinity();
  double strongest = 0.0;
  for (int k = 0; k < 32; ++k) {
    const double hz = 20.0 * std::pow(1000.0, k / 31.0);
    const auto centre = static_cast<std::size_t>(std::lround(hz / binHz));
    double peak = 0.0;
    for (std::size_t b = centre - 3; b <= centre + 3; ++b) peak = std::max(peak, std::abs(x[b]));
    // halfway (in log frequency) to the next tone there is nothing of it
    const double between = 20.0 * std::pow(1000.0, (k + 0.5) / 31.0);
    EXPECT_LT(std::abs(x[static_cast<std::size_t>(between / binHz)]), peak * 1e-2) << hz << " Hz";
    weakest = std::min(weakest, peak);
    strongest = std::max(strongest, peak);
  }
  EXPECT_LT(20.0 * std::log10(strongest / weakest),
            1.5);  // equal amplitudes, up to Hann scalloping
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
