#include "analysis/acoustics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace {

constexpr double kFs = 48000.0;

// --- The band filters against the class 1 mask of IEC 61260-1 -------------

// Breakpoints of the mask for octave bands, at Omega = G^x: the gain relative
// to the mid-band frequency must stay at or below `upper` and, inside the
// band, at or above `lower`. Fractional-octave bands map each Omega above 1
// to 1 + (G^(1/2b) - 1) / (G^(1/2) - 1) * (Omega - 1), and mirror it below.
struct MaskPoint {
  double x;
  double upper;
  double lower;  // -inf outside the band
};
const double kNone = -INFINITY;
const MaskPoint kClass1[] = {{0.0, 0.3, -0.3},    {0.125, 0.3, -0.4},  {0.25, 0.3, -0.6},
                             {0.375, 0.3, -1.3},  {0.5, 0.3, -5.0},    {0.5, -2.0, kNone},
                             {1.0, -17.5, kNone}, {2.0, -42.0, kNone}, {3.0, -61.0, kNone},
                             {4.0, -70.0, kNone}};

struct MaskCase {
  BandSet set;
  double fs;
};

class BandMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(BandMask, EveryBandMeetsClass1) {
  const double G = std::pow(10.0, 0.3);
  const double b = GetParam().set == BandSet::Octave ? 1.0 : 3.0;
  const double fs = GetParam().fs;
  const double spread = (std::pow(G, 0.5 / b) - 1.0) / (std::sqrt(G) - 1.0);
  const auto omegaB = [&](double x) { return 1.0 + spread * (std::pow(G, x) - 1.0); };
  for (const BandFilter& band : designBandFilters(GetParam().set, fs)) {
    const double ref = bandGainDb(band, band.exactHz, fs);
    EXPECT_NEAR(ref, 0.0, 1e-5) << band.nominalHz;
    int checked = 0;
    // Between breakpoints the limits run straight over log frequency; both sides of the band.
    for (size_t p = 0; p + 1 < std::size(kClass1); ++p) {
      const MaskPoint& lo = kClass1[p];
      const MaskPoint& hi = kClass1[p + 1];
      if (hi.x == lo.x) continue;
      const bool inBand = lo.lower != kNone;
      for (int step = 0; step <= 50; ++step) {
        const double w = step / 50.0;
        const double omegaLo = std::log(omegaB(lo.x));
        const double omegaHi = std::log(omegaB(hi.x));
        const double omega = std::exp(omegaLo + w * (omegaHi - omegaLo));
        const double upper = (lo.upper + w * (hi.upper - lo.upper));
        const double lower = inBand ? lo.lower + w * (hi.lower - lo.lower) : kNone;
        for (double hz : {band.exactHz * omega, band.exactHz / omega}) {
          if (hz >= fs / 2.0) continue;
          const double gain = bandGainDb(band, hz, fs) - ref;
          EXPECT_LE(gain, upper + 1e-9) << band.nominalHz << " Hz band at " << hz << " Hz";
          if (inBand) {
            EXPECT_GE(gain, lower - 1e-9) << band.nominalHz << " Hz band at " << hz << " Hz";
          }
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 500);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, BandMask,
                         ::testing::Values(MaskCase{BandSet::Octave, 48000.0},
                                           MaskCase{BandSet::Third, 48000.0},
                                           MaskCase{BandSet::Octave, 44100.0},
                                           MaskCase{BandSet::Third, 44100.0},
                                           MaskCase{BandSet::Third, 96000.0}));

TEST(BandFilters, NamesAndEdges) {
  const auto octave = designBandFilters(BandSet::Octave, kFs);
  ASSERT_EQ(octave.size(), 8u);
  EXPECT_EQ(octave.front().nominalHz, 63.0);
  EXPECT_EQ(octave.back().nominalHz, 8000.0);
  EXPECT_NEAR(octave[4].exactHz, 1000.0, 1e-9);
  const auto third = designBandFilters(BandSet::Third, kFs);
  ASSERT_EQ(third.size(), 24u);
  EXPECT_EQ(third.front().nominalHz, 50.0);
  EXPECT_EQ(third.back().nominalHz, 10000.0);
  EXPECT_NEAR(third.back().exactHz, 10000.0, 1e-6);
  // Edges are -3 dB (Butterworth), and neighbouring third-octave bands share them.
  for (size_t i = 0; i < third.size(); ++i) {
    EXPECT_NEAR(bandGainDb(third[i], third[i].lowHz, kFs), -3.0103, 1e-3);
    EXPECT_NEAR(bandGainDb(third[i], third[i].highHz, kFs), -3.0103, 1e-3);
    if (i > 0) {
      EXPECT_NEAR(third[i].lowHz, third[i - 1].highHz, 1e-9 * third[i].lowHz);
    }
  }
}

// --- Decays with a known truth -------------------------------------------------

// Exponentially decaying sines at the octave bands' mid-band frequencies, the
// band's energy falling 60 dB in t60[band]; amplitudes rise with the band's
// width, so white noise of one level lies `noiseDb` below every band's start.
struct Decay {
  std::vector<double> t60;  // per octave band, 63 Hz to 8 kHz
  double noiseDb;           // band noise re the band's starting energy
  double seconds;
};

SignalVector synthesize(const Decay& d, uint32_t seed) {
  const auto bands = designBandFilters(BandSet::Octave, kFs);
  const auto n = static_cast<size_t>(d.seconds * kFs);
  SignalVector ir(n, 0.0);
  const double widthShare = std::pow(10.0, 0.15) - std::pow(10.0, -0.15);  // B / fm
  for (size_t k = 0; k < bands.size(); ++k) {
    const double f = bands[k].exactHz;
    const double amplitude = std::sqrt(f / 1000.0);
    const double rate = 3.0 * std::log(10.0) / d.t60[k];  // amplitude ~ exp(-rate t)
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kFs;
      ir[i] += amplitude * std::exp(-rate * t) *
               std::sin(2.0 * M_PI * f * t + 0.3 * static_cast<double>(k));
    }
  }
  // The band holds sigma^2 * 2 B / fs of the noise; its start holds amplitude^2 / 2.
  const double start = 0.5 / 1000.0;  // amplitude^2 / 2 / fm
  const double sigma =
      std::sqrt(start * std::pow(10.0, d.noiseDb / 10.0) * kFs / (2.0 * widthShare));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (double& v : ir) v += noise(rng);
  return ir;
}

// The decay's own figures: energy exp(-a t) with a = 6 ln 10 / T.
double clarityOf(double t60, double sec) {
  const double a = 6.0 * std::log(10.0) / t60;
  return 10.0 * std::log10(std::exp(a * sec) - 1.0);
}

struct DecayCase {
  const char* name;
  Decay decay;
};

class SyntheticDecay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(SyntheticDecay, FiguresMatchTheDecayThatMadeThem) {
  const Decay& d = GetParam().decay;
  const AcousticsResult r = analyzeRoomAcoustics(synthesize(d, 7), kFs, {});
  ASSERT_EQ(r.bands.size(), 8u);
  for (size_t k = 1; k < r.bands.size(); ++k) {  // from 125 Hz
    const DecayFigures& f = r.bands[k];
    const double T = d.t60[k];
    SCOPED_TRACE(std::to_string(static_cast<int>(*f.centerHz)) + " Hz, T " + std::to_string(T));
    ASSERT_TRUE(f.inrDb && f.t20 && f.t30 && f.edt && f.c50 && f.c80);
    EXPECT_NEAR(*f.inrDb, -d.noiseDb, 3.0);
    EXPECT_TRUE(f.t20Valid && f.t30Valid && f.edtValid);
    EXPECT_NEAR(*f.t20 / T, 1.0, 0.02);
    EXPECT_NEAR(*f.t30 / T, 1.0, 0.02);
    EXPECT_NEAR(*f.edt / T, 1.0, 0.02);
    EXPECT_GT(*f.t30R, 0.999);
    if (*f.centerHz >= 500) {
      EXPECT_NEAR(*f.c50, clarityOf(T, 0.05), 0.15);
      EXPECT_NEAR(*f.c80, clarityOf(T, 0.08), 0.15);
      const double a = 6.0 * std::log(10.0) / T;
      EXPECT_NEAR(*f.d50, 1.0 - std::exp(-0.05 * a), 0.005);
      EXPECT_NEAR(*f.ts / (1.0 / a), 1.0, 0.05);
    }
    // The noise begins where the decay meets it.
    EXPECT_NEAR(*f.truncationSec, T * -d.noiseDb / 60.0, 0.15 * T * -d.noiseDb / 60.0 + 0.02);
    ASSERT_FALSE(f.decayTimes.empty());
    EXPECT_NEAR(f.decayDb.front(), 0.0, 1e-9);
  }
}

std::vector<double> uniform(double t) { return std::vector<double>(8, t); }

INSTANTIATE_TEST_SUITE_P(
    Decays, SyntheticDecay,
    ::testing::Values(DecayCase{"T1s_noise80", {uniform(1.0), -80.0, 2.5}},
                      DecayCase{"T0_3s_noise60", {uniform(0.3), -60.0, 1.0}},
                      DecayCase{"T3s_noise70", {uniform(3.0), -70.0, 6.0}},
                      DecayCase{"T2s_noise50", {uniform(2.0), -50.0, 3.5}},
                      // Longer in the bass, as in rooms; neighbours close enough that
                      // one band's sine leaking into the next stays below its decay.
                      DecayCase{"PerBand_noise70",
                                {{2.3, 2.0, 1.74, 1.51, 1.31, 1.14, 0.99, 0.86}, -70.0, 3.5}}),
    [](const ::testing::TestParamInfo<DecayCase>& param) { return param.param.name; });

// Too little range above the noise: the figures that need it are flagged,
// and one that needs more decay than there is comes out as none.
TEST(SyntheticDecay, ShortRangeIsFlagged) {
  struct Row {
    double noiseDb;
    bool t20Valid;
  };
  for (const Row row : {Row{-30.0, false}, Row{-33.0, false}, Row{-40.0, true}}) {
    const AcousticsResult r =
        analyzeRoomAcoustics(synthesize({uniform(1.0), row.noiseDb, 2.5}, 3), kFs, {});
    for (size_t k = 1; k < r.bands.size(); ++k) {
      const DecayFigures& f = r.bands[k];
      SCOPED_TRACE(std::to_string(static_cast<int>(*f.centerHz)) + " Hz, noise " +
                   std::to_string(row.noiseDb));
      ASSERT_TRUE(f.inrDb);
      EXPECT_NEAR(*f.inrDb, -row.noiseDb, 3.0);
      EXPECT_FALSE(f.t30Valid);
      EXPECT_EQ(f.t20Valid, row.t20Valid);
      EXPECT_TRUE(f.edtValid);
    }
  }
}

TEST(SyntheticDecay, NoDecayHasNoFigures) {
  // Steady noise: no band decays, so no figure may look like one.
  SignalVector ir(static_cast<size_t>(2.0 * kFs));
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (double& v : ir) v = noise(rng);
  const AcousticsResult r = analyzeRoomAcoustics(ir, kFs, {});
  for (const DecayFigures& f : r.bands) {
    SCOPED_TRACE(*f.centerHz);
    EXPECT_FALSE(f.t30Valid || f.t20Valid || f.edtValid);
    EXPECT_FALSE(f.t30);
    ASSERT_TRUE(f.inrDb);
    EXPECT_LT(*f.inrDb, 20.0);
  }
}

TEST(SyntheticDecay, EnergyLostToRoundingHasNoFigures) {
  // The fuzzer's find: one subnormal sample, read from long after it, leaves
  // band energies whose every interval rounds to nothing (once read past
  // the end of an empty envelope).
  SignalVector ir(3479, 0.0);
  ir[0] = 2.1219957904712067e-314;
  AcousticsRequest request;
  request.start = 3200;
  const AcousticsResult r = analyzeRoomAcoustics(ir, 22500.0, request);
  for (const DecayFigures& f : r.bands) {
    EXPECT_FALSE(f.t30 || f.t20 || f.edt);
    EXPECT_FALSE(f.t30Valid || f.t20Valid || f.edtValid);
  }
}

TEST(Broadband, DecayingNoiseGivesItsReverberationTime) {
  // A noise-like decay: one realisation scatters, but broadband over many
  // frequencies the slope holds to a few per cent.
  SignalVector ir(static_cast<size_t>(3.0 * kFs));
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double T = 1.2;
  for (size_t i = 0; i < ir.size(); ++i) {
    const double t = static_cast<double>(i) / kFs;
    ir[i] = noise(rng) * std::exp(-3.0 * std::log(10.0) * t / T) + 1e-4 * noise(rng);
  }
  const AcousticsResult r = analyzeRoomAcoustics(ir, kFs, {});
  EXPECT_FALSE(r.broadband.centerHz);
  ASSERT_TRUE(r.broadband.t30);
  EXPECT_NEAR(*r.broadband.t30 / T, 1.0, 0.03);
  EXPECT_NEAR(*r.broadband.inrDb, 80.0, 3.0);
}

TEST(Acoustics, NoiselessTailIsTakenAsItIs) {
  SignalVector ir(static_cast<size_t>(1.0 * kFs), 0.0);
  for (size_t i = 0; i < ir.size() / 2; ++i)
    ir[i] = std::exp(-13.8 * static_cast<double>(i) / kFs) * std::sin(0.3 * static_cast<double>(i));
  const DecayFigures f = analyzeDecay(ir, kFs, std::nullopt);
  ASSERT_TRUE(f.inrDb && f.t30);
  EXPECT_TRUE(std::isinf(*f.inrDb));
  EXPECT_NEAR(*f.t30, 0.5, 0.01);
}

TEST(Acoustics, FiguresDoNotDependOnTheLevel) {
  // 1e200 squared overflows and 1e-300 squared is nothing: the figures are ratios all the same.
  const SignalVector ir = synthesize({uniform(1.0), -70.0, 2.5}, 9);
  const AcousticsResult at1 = analyzeRoomAcoustics(ir, kFs, {});
  for (double gain : {1e200, 1e-300}) {
    SignalVector loud = ir;
    for (double& v : loud) v *= gain;
    const AcousticsResult r = analyzeRoomAcoustics(loud, kFs, {});
    for (size_t k = 0; k < r.bands.size(); ++k) {
      ASSERT_TRUE(r.bands[k].t30 && r.bands[k].inrDb) << gain;
      EXPECT_NEAR(*r.bands[k].t30, *at1.bands[k].t30, 1e-9) << gain;
      EXPECT_NEAR(*r.bands[k].inrDb, *at1.bands[k].inrDb, 1e-6) << gain;
    }
  }
}

TEST(Acoustics, RefusesBadInput) {
  struct Row {
    SignalVector ir;
    double fs;
    std::optional<size_t> start;
    const char* text;
  };
  const SignalVector some(100, 0.5);
  SignalVector nan = some;
  nan[7] = NAN;
  const Row rows[] = {
      {{}, kFs, std::nullopt, "ir is empty: it must hold an impulse response"},
      {nan, kFs, std::nullopt, "ir[7] is not a finite number"},
      {SignalVector(10, 0.0), kFs, std::nullopt, "ir holds only zeros"},
      {some, kFs, 100, "start 100 is past the end of ir (100 samples)"},
      {some, 0.0, std::nullopt, "sampleRate must be a positive number of samples per second"},
      {some, NAN, std::nullopt, "sampleRate must be a positive number of samples per second"},
      {some, 22050.0, std::nullopt,
       "sampleRate 22050 puts the 8000 Hz band above Nyquist: its upper edge, 11220 Hz, needs a "
       "sample rate above 22440"},
  };
  for (const Row& row : rows) {
    AcousticsRequest request;
    request.start = row.start;
    try {
      analyzeRoomAcoustics(row.ir, row.fs, request);
      ADD_FAILURE() << "accepted: " << row.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
}

}  // namespace
}  // namespace quorvex
