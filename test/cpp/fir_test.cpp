#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dsp/fft.h"
#include "fir/design.h"

namespace quorvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The design as written, kept as the reference: every grid point searches
// the curve from its start for the first bracket (the product's general
// path, detail::measuredLevel, which the fast walk must match), the
// spectrum goes into a zeroed ComplexVector, and the scaled inverse gives
// the taps.
SignalVector writtenGains(const FirDesignRequest& request, uint32_t transform) {
  SignalVector gains(transform / 2 + 1);
  for (uint32_t j = 0; j <= transform / 2; ++j) {
    const double f = static_cast<double>(j) * request.sampleRate / static_cast<double>(transform);
    if (f < 20.0 || f > 20000.0) {
      gains[j] = 1.0;
      continue;
    }
    const double level = detail::measuredLevel(request.freqs, request.mags, f);
    const double gainDb = request.maxBoostDb < -level ? request.maxBoostDb : -level;
    const double g = std::pow(10.0, gainDb / 20.0);
    gains[j] = (request.hybridMode && f < request.crossoverFreq) ? 1.0 : g;
  }
  return gains;
}

double writtenWindow(const std::string& window, double x) {
  if (window == "hann") return 0.5 * (1.0 - std::cos(x));
  if (window == "hamming") return 0.54 - 0.46 * std::cos(x);
  if (window == "blackman") return (0.42 - 0.5 * std::cos(x)) + 0.08 * std::cos(2.0 * x);
  return 1.0;
}

SignalVector writtenFir(const SignalVector& targetGains, int32_t numTaps,
                        const std::string& window) {
  const FirSize size = firSize(numTaps);
  const uint32_t n = size.transform;
  const uint32_t taps = size.taps;
  ComplexVector spectrum(n);
  for (uint32_t i = 1; i < n / 2; ++i) {
    const double g = i < targetGains.size() ? targetGains[i] : 0.0;
    spectrum[i] = {g, 0.0};
    spectrum[n - i] = {g, 0.0};
  }
  fft(spectrum, true);
  const uint32_t centre = (taps - 1) / 2;
  SignalVector fir(taps);
  for (uint32_t t = 0; t < taps; ++t) {
    const uint32_t idx = t >= centre ? t - centre : n - (centre - t);
    const double x = static_cast<double>(t) * 6.283185307179586 / static_cast<double>(taps - 1);
    double v = writtenWindow(window, x) * spectrum[idx].real();
    if (!std::isfinite(v)) v = 0.0;
    if (std::fabs(v) < 1e-15) v = 0.0;
    fir[t] = v;
  }
  return fir;
}

bool sameBytes(const SignalVector& a, const SignalVector& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Level curves of every shape the search has to handle.
struct Curve {
  const char* name;
  SignalVector freqs;
  SignalVector mags;
};

std::vector<Curve> curves() {
  std::vector<Curve> all;
  Curve ascending{"ascending", {}, {}};
  for (int i = 0; i < 200; ++i) {
    const double f = 20.0 * std::pow(1000.0, i / 199.0);
    ascending.freqs.push_back(f);
    ascending.mags.push_back(6.0 * std::sin(std::log(f)) - 2.0);
  }
  all.push_back(ascending);

  // Runs of equal frequencies, at the ends too, and steps onto grid points.
  all.push_back({"duplicated",
                 {30, 30, 100, 100, 100, 750, 750.732421875, 1500, 1500, 12000, 19000, 19000},
                 {-3, 4, -12, 2, 7, -1, 0.5, 3, -8, 1, -20, 5}});

  Curve unsorted = ascending;
  std::mt19937 rng(5);
  for (size_t i = unsorted.freqs.size() - 1; i > 0; --i) {
    const size_t j = rng() % (i + 1);
    std::swap(unsorted.freqs[i], unsorted.freqs[j]);
  }
  unsorted.name = "unsorted";
  all.push_back(unsorted);

  all.push_back({"descending", {15000, 8000, 1000, 200, 50}, {-4, 3, 6, -2, 1}});
  all.push_back({"nanFrequency", {100, kNaN, 5000, 9000}, {-3, 2, -6, 1}});
  all.push_back({"infiniteEnds", {-kInf, 100, 1000, kInf}, {2, -3, 4, -1}});
  all.push_back({"singlePoint", {1000}, {-4.5}});
  all.push_back({"singleNanPoint", {kNaN}, {-4.5}});
  all.push_back({"empty", {}, {}});
  return all;
}

struct DesignCase {
  int32_t taps;
  double sampleRate;
  const char* window;
  bool hybrid;
  double maxBoostDb;
};

std::string caseName(const ::testing::TestParamInfo<DesignCase>& info) {
  const DesignCase& c = info.param;
  std::string window = *c.window ? c.window : "rect";
  return "taps" + std::to_string(c.taps) + "_fs" + std::to_string(static_cast<int>(c.sampleRate)) +
         "_" + window + (c.hybrid ? "_hybrid" : "");
}

class DesignAgainstWritten : public ::testing::TestWithParam<DesignCase> {};

TEST_P(DesignAgainstWritten, SameBytesOnEveryCurve) {
  const DesignCase c = GetParam();
  for (const Curve& curve : curves()) {
    FirDesignRequest r;
    r.freqs = curve.freqs;
    r.mags = curve.mags;
    r.sampleRate = c.sampleRate;
    r.numTaps = c.taps;
    r.window = c.window;
    r.hybridMode = c.hybrid;
    r.maxBoostDb = c.maxBoostDb;
    r.crossoverFreq = 180.0;
    const uint32_t n = firSize(c.taps).transform;
    const SignalVector gains = writtenGains(r, n);
    EXPECT_TRUE(sameBytes(buildTargetGains(r, n), gains)) << curve.name;
    const FirDesignResult got = generateFirLite(r);
    EXPECT_TRUE(sameBytes(got.fir, writtenFir(gains, c.taps, c.window))) << curve.name;
    EXPECT_TRUE(
        sameBytes(got.iirBass, c.hybrid ? designBassSections(180.0, c.sampleRate) : SignalVector{}))
        << curve.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, DesignAgainstWritten,
                         ::testing::Values(DesignCase{2, 48000.0, "hann", true, 9.0},
                                           DesignCase{1001, 48000.0, "hann", true, 9.0},
                                           DesignCase{1000, 44100.0, "blackman", false, 3.0},
                                           DesignCase{4096, 96000.0, "hamming", true, kNaN},
                                           DesignCase{16384, 48000.0, "", false, -2.0}),
                         caseName);

// The checks run before anything else, in the order of the table; each row's
// request is also wrong in every later way.
TEST(DesignChecks, RefuseInOrderWithFixedTexts) {
  const auto request = [](double rate, size_t mags, double level, double crossover) {
    FirDesignRequest r;
    r.freqs = {100, 1000};
    r.mags = SignalVector(mags, level);
    r.sampleRate = rate;
    r.crossoverFreq = crossover;
    r.numTaps = 536870912;  // would overflow the size rule
    return r;
  };
  const std::pair<FirDesignRequest, const char*> cases[] = {
      {request(0.0, 3, kNaN, kNaN), "sampleRate muss > 0 sein"},
      {request(-48000.0, 3, kNaN, kNaN), "sampleRate muss > 0 sein"},
      {request(kNaN, 3, kNaN, kNaN), "sampleRate muss > 0 sein"},
      {request(kInf, 3, kNaN, kNaN), "sampleRate muss > 0 sein"},
      {request(48000.0, 3, kNaN, kNaN), "freqs und mags muessen gleich lang sein"},
      {request(48000.0, 2, kNaN, kNaN), "mags darf nur endliche Werte enthalten"},
      {request(48000.0, 2, kInf, kNaN), "mags darf nur endliche Werte enthalten"},
      {request(48000.0, 2, -kInf, kNaN), "mags darf nur endliche Werte enthalten"},
      {request(48000.0, 2, -6.0, kNaN), "crossoverFreq muss eine endliche Zahl sein"},
      {request(48000.0, 2, -6.0, kInf), "crossoverFreq muss eine endliche Zahl sein"},
      {request(48000.0, 2, -6.0, -kInf), "crossoverFreq muss eine endliche Zahl sein"},
  };
  for (const auto& [r, message] : cases) {
    try {
      generateFirLite(r);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A NaN boost limit is no limit, not an error; the size rule comes next.
  FirDesignRequest r = request(48000.0, 2, -6.0, 150.0);
  r.maxBoostDb = kNaN;
  EXPECT_THROW(generateFirLite(r), std::runtime_error);
  r.numTaps = 101;
  EXPECT_EQ(generateFirLite(r).fir.size(), 101u);
}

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
      {2, 3, 65536},          {3, 3, 65536},          {1000, 1001, 65536},
      {1001, 1001, 65536},    {16383, 16383, 65536},  {16384, 16385, 131072},
      {16385, 16385, 131072}, {32768, 32769, 262144}, {536870911, 536870911, 1u << 31}};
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
            generateFirLite(r);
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
  const FirDesignResult d = generateFirLite(flatRequest(1001, window));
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
                         ::testing::Values(std::make_tuple("hann", 0.99237),
                                           std::make_tuple("", 0.98471)));

TEST(FirDesign, HannEndTapsAreZeroRectangularKeepsThem) {
  FirDesignRequest r = flatRequest(101, "hann");
  r.freqs = {100, 1000};
  r.mags = {3, -3};
  EXPECT_EQ(generateFirLite(r).fir.front(), 0.0);
  EXPECT_EQ(generateFirLite(r).fir.back(), 0.0);
  r.window = "Hann";  // names are exact, letter case included
  EXPECT_NE(generateFirLite(r).fir.front(), 0.0);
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

TEST(DesignFir, NanGainMakesTheFirAllZero) {
  SignalVector gains(32769, 1.0);
  gains[1000] = kNaN;
  EXPECT_EQ(designFir(gains, 101, "hann"), SignalVector(101, 0.0));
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
  EXPECT_EQ(generateFirLite(r).iirBass.size(), 10u);
  r.hybridMode = false;
  EXPECT_TRUE(generateFirLite(r).iirBass.empty());
}

// The FIR's gain in dB at hz: its zero-phase response, the taps folded about
// the centre (the delay only turns the phase).
double firGainDb(const SignalVector& fir, double hz, double sampleRate) {
  const size_t h = (fir.size() - 1) / 2;
  double sum = fir[h];
  for (size_t k = 1; k <= h; ++k) {
    sum += 2.0 * fir[h + k] *
           std::cos(2.0 * 3.141592653589793 * hz * static_cast<double>(k) / sampleRate);
  }
  return 20.0 * std::log10(std::fabs(sum));
}

struct TargetCase {
  std::string name;
  SignalVector freqs, mags;
  bool hybrid;
  double maxBoostDb;
  std::vector<std::pair<double, double>> expected;  // Hz, gain in dB
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class DesignMeetsTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(DesignMeetsTargets, ResponseIsTheInverseOfTheCurve) {
  const TargetCase& c = GetParam();
  FirDesignRequest r;
  r.freqs = c.freqs;
  r.mags = c.mags;
  r.numTaps = 4097;
  r.window = "hann";
  r.hybridMode = c.hybrid;
  r.maxBoostDb = c.maxBoostDb;
  const SignalVector fir = generateFirLite(r).fir;
  for (const auto& [hz, db] : c.expected) {
    EXPECT_NEAR(firGainDb(fir, hz, 48000.0), db, 0.1) << hz << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Curves, DesignMeetsTargets,
    ::testing::Values(
        TargetCase{"FlatSixDecibelsUp",
                   {1000.0},
                   {6.0},
                   false,
                   9.0,
                   {{200.0, -6.0}, {1000.0, -6.0}, {15000.0, -6.0}}},
        // 0 dB at 100 Hz to +12 dB at 10 kHz, linear in Hz: the cut follows
        TargetCase{
            "RisingCurve",
            {100.0, 10000.0},
            {0.0, 12.0},
            false,
            9.0,
            {{1000.0, -12.0 * 900.0 / 9900.0}, {5050.0, -6.0}, {9000.0, -12.0 * 8900.0 / 9900.0}}},
        // a dip of 20 dB is boosted by the 9 dB limit only, or by 3 dB
        TargetCase{"DipLimited", {1000.0}, {-20.0}, false, 9.0, {{500.0, 9.0}, {4000.0, 9.0}}},
        TargetCase{"DipLimitedTo3", {1000.0}, {-20.0}, false, 3.0, {{500.0, 3.0}, {4000.0, 3.0}}},
        // hybrid: the bass below the crossover is left alone, the rest corrected
        TargetCase{"HybridLeavesTheBass", {1000.0}, {6.0}, true, 9.0, {{60.0, 0.0}, {400.0, -6.0}}},
        // outside 20 Hz to 20 kHz nothing is corrected
        TargetCase{"OutsideTheBandUntouched", {1000.0}, {6.0}, false, 9.0, {{21500.0, 0.0}}}),
    [](const ::testing::TestParamInfo<TargetCase>& p) { return p.param.name; });

}  // namespace
}  // namespace quorvex
