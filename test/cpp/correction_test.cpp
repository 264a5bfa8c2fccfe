#include "correction/correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/response.h"

namespace quorvex {
namespace {

constexpr double kFs = 48000.0;
using Complex = std::complex<double>;

// A room written as cookbook sections, evaluated here from the textbook
// formulas (b and a at z = e^(-i w)), independently of the code under test.
struct Section {
  char kind;  // 'p' peak, 'l' low shelf, 'h' high shelf, 'a' allpass
  double hz, db, q;
};
Complex sectionResponse(const Section& s, double hz) {
  const double a = std::pow(10.0, s.db / 40.0);
  const double w0 = 2.0 * M_PI * s.hz / kFs;
  const double alpha = std::sin(w0) / (2.0 * s.q);
  const double c = std::cos(w0);
  double b[3], d[3];
  if (s.kind == 'p') {
    b[0] = 1 + alpha * a, b[1] = -2 * c, b[2] = 1 - alpha * a;
    d[0] = 1 + alpha / a, d[1] = -2 * c, d[2] = 1 - alpha / a;
  } else if (s.kind == 'a') {
    b[0] = 1 - alpha, b[1] = -2 * c, b[2] = 1 + alpha;
    d[0] = 1 + alpha, d[1] = -2 * c, d[2] = 1 - alpha;
  } else if (s.kind == 'l') {
    const double r = 2 * std::sqrt(a) * alpha;
    b[0] = a * ((a + 1) - (a - 1) * c + r), b[1] = 2 * a * ((a - 1) - (a + 1) * c);
    b[2] = a * ((a + 1) - (a - 1) * c - r);
    d[0] = (a + 1) + (a - 1) * c + r, d[1] = -2 * ((a - 1) + (a + 1) * c);
    d[2] = (a + 1) + (a - 1) * c - r;
  } else {
    const double r = 2 * std::sqrt(a) * alpha;
    b[0] = a * ((a + 1) + (a - 1) * c + r), b[1] = -2 * a * ((a - 1) + (a + 1) * c);
    b[2] = a * ((a + 1) + (a - 1) * c - r);
    d[0] = (a + 1) - (a - 1) * c + r, d[1] = 2 * ((a - 1) - (a + 1) * c);
    d[2] = (a + 1) - (a - 1) * c - r;
  }
  const Complex z = std::polar(1.0, -2.0 * M_PI * hz / kFs);
  return (b[0] + b[1] * z + b[2] * z * z) / (d[0] + d[1] * z + d[2] * z * z);
}

const std::vector<Section> kRoom = {{'p', 50, 10, 5},
                                    {'p', 120, -8, 2},
                                    {'p', 800, 6, 1.4},
                                    {'p', 3000, -6, 1.0},
                                    {'h', 10000, -4, 0.7}};

Complex roomAt(const std::vector<Section>& room, double hz) {
  Complex h = 1.0;
  for (const Section& s : room) h *= sectionResponse(s, hz);
  return h;
}

CorrectionRequest requestFor(const std::vector<Section>& room) {
  CorrectionRequest r;
  r.freqs = responseGrid();
  for (double f : r.freqs) {
    const Complex h = roomAt(room, f);
    r.magnitudeDb.push_back(20.0 * std::log10(std::abs(h)) + 3.0);  // a level of its own
    r.phaseDeg.push_back(std::arg(h) * 180.0 / M_PI);
  }
  r.smoothing = SmoothingSpec{false, 0.0};
  r.maxBoostDb = 12.0;
  return r;
}

// |room x correction| against the target, 1/6-octave smoothed, within the range.
struct Deviation {
  double rms = 0.0, largest = 0.0;
};
Deviation deviation(const CorrectionRequest& r, const CorrectionResult& c) {
  const ComplexVector h = dtft(c.fir, r.freqs, r.sampleRate);
  SignalVector corrected(r.freqs.size());
  for (size_t i = 0; i < h.size(); ++i)
    corrected[i] = r.magnitudeDb[i] + 20.0 * std::log10(std::abs(h[i]));
  const SignalVector s = smoothFractionalOctave(r.freqs, corrected, 1.0 / 6.0);
  Deviation d;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (r.freqs[i] < r.lowHz || r.freqs[i] > r.highHz) continue;
    const double e = s[i] - c.targetDb[i];
    d.rms += e * e;
    d.largest = std::max(d.largest, std::abs(e));
    ++n;
  }
  d.rms = std::sqrt(d.rms / static_cast<double>(n));
  return d;
}

class CorrectionPhases : public ::testing::TestWithParam<CorrectionPhase> {};

TEST_P(CorrectionPhases, BringsTheRoomToTheTargetAndStaysBelowFullScale) {
  CorrectionRequest r = requestFor(kRoom);
  r.phase = GetParam();
  const CorrectionResult c = designCorrection(r);
  ASSERT_EQ(c.fir.size(), r.taps);
  const Deviation d = deviation(r, c);
  EXPECT_LE(d.rms, 0.25) << "largest " << d.largest;
  EXPECT_LE(d.largest, 0.75);
  // predicted is what the filter does to the measurement.
  const ComplexVector h = dtft(c.fir, r.freqs, kFs);
  for (size_t i = 0; i < h.size(); i += 40)
    EXPECT_NEAR(c.predictedDb[i], r.magnitudeDb[i] + 20 * std::log10(std::abs(h[i])), 1e-9);
  // A full-scale sine at any frequency, with the preamp, stays at or below full scale.
  const double gain = std::pow(10.0, c.preampDb / 20.0);
  double peak = 0.0;
  for (double f = 10.0; f < kFs / 2; f *= std::exp2(1.0 / 200.0))
    peak = std::max(peak, gain * std::abs(dtft(c.fir, {f}, kFs)[0]));
  EXPECT_LE(peak, 1.0);
  EXPECT_GT(peak, std::pow(10.0, -0.2 / 20.0));  // and is not thrown away either
  EXPECT_LT(c.preampDb, 0.0);
}

INSTANTIATE_TEST_SUITE_P(All, CorrectionPhases,
                         ::testing::Values(CorrectionPhase::Minimum, CorrectionPhase::Linear,
                                           CorrectionPhase::Mixed));

TEST(Correction, MinimumPhaseHasNoPreRingingAndTheLinearMagnitude) {
  CorrectionRequest r = requestFor(kRoom);
  const CorrectionResult minimum = designCorrection(r);
  r.phase = CorrectionPhase::Linear;
  const CorrectionResult linear = designCorrection(r);
  size_t at = 0;
  double total = 0.0;
  for (size_t i = 0; i < minimum.fir.size(); ++i) {
    total += minimum.fir[i] * minimum.fir[i];
    if (std::abs(minimum.fir[i]) > std::abs(minimum.fir[at])) at = i;
  }
  double before = 0.0;
  for (size_t i = 0; i < at; ++i) before += minimum.fir[i] * minimum.fir[i];
  EXPECT_LE(10.0 * std::log10(std::max(before, 1e-300) / total), -60.0);
  EXPECT_EQ(linear.delaySamples, (r.taps - 1) / 2);
  double worst = 0.0;
  for (size_t i = 0; i < r.freqs.size(); ++i) {
    if (r.freqs[i] < r.lowHz || r.freqs[i] > r.highHz) continue;
    worst = std::max(worst, std::abs(minimum.predictedDb[i] - linear.predictedDb[i]));
  }
  EXPECT_LE(worst, 0.1);
  // The figures, for whoever runs the test by hand.
  std::printf(
      "minimum phase: main peak at tap %zu, energy before it %.1f dB; magnitude against linear "
      "phase within %.4f dB\n",
      at, before > 0.0 ? 10.0 * std::log10(before / total) : -INFINITY, worst);
}

TEST(Correction, MixedPhaseUndoesTheExcessPhaseBelowItsFrequency) {
  std::vector<Section> room = kRoom;
  room.push_back({'a', 70, 0, 1.5});  // an allpass: phase a minimum-phase filter cannot see
  CorrectionRequest r = requestFor(room);
  r.phase = CorrectionPhase::Mixed;
  r.mixedBelowHz = 250.0;
  const CorrectionResult c = designCorrection(r);
  // The pre-delay is as long as the undoing of the allpass rings before its
  // peak (down to -80 dB), and 5 ms more: no fixed bound.
  EXPECT_GT(c.delaySamples, 0.015 * kFs);
  EXPECT_LT(c.delaySamples, 0.06 * kFs);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.phase, CorrectionPhase::Mixed);
  r.phase = CorrectionPhase::Minimum;
  const CorrectionResult minimum = designCorrection(r);
  // Below mixedBelowHz the corrected system is a pure delay: its phase after
  // removing the filter's delay stays near zero, where the minimum-phase
  // correction leaves the allpass's half turn and more.
  const auto worstPhase = [&](const CorrectionResult& k) {
    double worst = 0.0;
    for (double f : r.freqs) {
      if (f < 30.0 || f > 180.0) continue;
      const Complex h = roomAt(room, f) * dtft(k.fir, {f}, kFs)[0] *
                        std::polar(1.0, 2.0 * M_PI * f * k.delaySamples / kFs);
      worst = std::max(worst, std::abs(std::arg(h)) * 180.0 / M_PI);
    }
    return worst;
  };
  EXPECT_LE(worstPhase(c), 20.0);
  EXPECT_GE(worstPhase(minimum), 90.0);
}

TEST(Correction, TheTargetIsMatchedInLevelAndTheRangeAndLimitsHold) {
  CorrectionRequest r = requestFor(kRoom);
  r.lowHz = 100.0;
  r.highHz = 5000.0;
  r.maxBoostDb = 3.0;
  r.maxCutDb = 5.0;
  r.target = houseTarget();
  const CorrectionResult c = designCorrection(r);
  for (size_t i = 0; i < r.freqs.size(); ++i) {
    const double f = r.freqs[i];
    const double applied = c.predictedDb[i] - r.magnitudeDb[i];
    EXPECT_LE(applied, 3.0 + 0.3) << f;
    EXPECT_GE(applied, -5.0 - 0.3) << f;
    if (f < 100.0 / 1.27 || f > 5000.0 * 1.27) {
      EXPECT_NEAR(applied, 0.0, 0.3) << f;
    }
    // The target keeps its shape: the house curve's fall of half a dB an octave.
    if (i >= 48) {
      EXPECT_NEAR(c.targetDb[i] - c.targetDb[i - 48], r.target.at(f) - r.target.at(f / 2), 1e-9);
    }
  }
}

// The prediction reads a long filter on a dense grid through a transform;
// it must read what the DTFT reads, in the dips too.
TEST(Correction, TheResponseOfALongFilterOnADenseGridIsTheDtfts) {
  CorrectionRequest r = requestFor(kRoom);
  r.taps = 32768;
  r.phase = CorrectionPhase::Minimum;
  const CorrectionResult c = designCorrection(r);
  SignalVector freqs;
  for (int i = 0; i < 2048; ++i) freqs.push_back(20.0 * std::pow(1000.0, i / 2047.0));
  freqs.push_back(23999.0);
  const ComplexVector fast = firResponse(c.fir, freqs, kFs);
  const ComplexVector truth = dtft(c.fir, freqs, kFs);
  double scale = 0.0;
  for (double v : c.fir) scale += std::abs(v);
  double worst = 0.0, worstDb = 0.0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    worst = std::max(worst, std::abs(fast[i] - truth[i]) / scale);
    if (std::abs(truth[i]) > scale * 1e-3)
      worstDb =
          std::max(worstDb, std::abs(20.0 * std::log10(std::abs(fast[i]) / std::abs(truth[i]))));
  }
  EXPECT_LT(worst, 1e-5);
  EXPECT_LT(worstDb, 0.001);
  std::printf("FFT-read response against the DTFT: %.2e of sum |h|, %.2e dB\n", worst, worstDb);
}

TEST(Correction, RefusesWhatItCannotDesign) {
  const std::pair<void (*)(CorrectionRequest&), std::string> cases[] = {
      {[](CorrectionRequest& r) { r.taps = 10; }, "taps must"},
      {[](CorrectionRequest& r) { r.magnitudeDb[3] = NAN; }, "magnitudeDb must be finite"},
      {[](CorrectionRequest& r) { r.magnitudeDb[3] = 1e6; }, "magnitudeDb must be finite levels"},
      {[](CorrectionRequest& r) { r.lowHz = 1e-300; }, "range must"},
      {[](CorrectionRequest& r) { r.freqs[3] = r.freqs[2]; }, "freqs must"},
      {[](CorrectionRequest& r) { r.highHz = 30000.0; }, "range must"},
      {[](CorrectionRequest& r) { r.maxBoostDb = -1.0; }, "maxBoostDb must"},
      {[](CorrectionRequest& r) {
         r.smoothing = SmoothingSpec{false, 2.0};
       },
       "smoothing must"},
      {[](CorrectionRequest& r) {
         r.phase = CorrectionPhase::Mixed;
         r.phaseDeg.clear();
       },
       "phaseDeg"},
      {[](CorrectionRequest& r) {
         r.target.kind = TargetCurve::Kind::Points;
         r.target.freqs = {100.0};
         r.target.db = {0.0};
       },
       "target.freqs must hold"},
  };
  for (const auto& [change, text] : cases) {
    CorrectionRequest r = requestFor(kRoom);
    change(r);
    try {
      designCorrection(r);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
  }
}

TEST(ParametricEq, TenFiltersFitTheRoom) {
  PeqRequest q;
  q.base = requestFor(kRoom);
  q.base.maxBoostDb = 12.0;
  const PeqResult fit = fitParametricEq(q);
  ASSERT_LE(fit.filters.size(), 10u);
  // The fit judged from its filters alone, through the section formulas above.
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = 0; i < q.base.freqs.size(); ++i) {
    const double f = q.base.freqs[i];
    if (f < 20.0 || f > 20000.0) continue;
    std::vector<Section> chain;
    for (const PeqFilter& p : fit.filters) {
      const char kind = p.type == PeqType::Peaking ? 'p' : p.type == PeqType::LowShelf ? 'l' : 'h';
      chain.push_back({kind, p.freq, p.gainDb, p.q});
      EXPECT_NEAR(peqGainDb(p, f, kFs), 20 * std::log10(std::abs(sectionResponse(chain.back(), f))),
                  1e-8);
    }
    const double e = q.base.magnitudeDb[i] + fit.gainDb +
                     20 * std::log10(std::abs(roomAt(chain, f))) - fit.targetDb[i];
    sum += e * e;
    ++n;
  }
  std::printf("%zu filters, overall %.1f dB, rms %.3f dB\n", fit.filters.size(), fit.gainDb,
              std::sqrt(sum / static_cast<double>(n)));
  for (const PeqFilter& p : fit.filters)
    std::printf("  %d %.1f Hz %.1f dB Q %.2f\n", static_cast<int>(p.type), p.freq, p.gainDb, p.q);
  EXPECT_LE(std::sqrt(sum / static_cast<double>(n)), 0.5);
  double peak = -100.0;
  for (double f = 10.0; f < kFs / 2; f *= 1.01) {
    double g = 0.0;
    for (const PeqFilter& p : fit.filters) g += peqGainDb(p, f, kFs);
    peak = std::max(peak, g);
  }
  EXPECT_LE(peak + fit.preampDb, 0.0);
}

TEST(AverageResponses, PowerAndDecibelMeans) {
  const SignalVector f = {100.0, 200.0, 400.0};
  const SignalVector coarse = {100.0, 400.0};
  const SignalVector power =
      averageResponses({f, coarse}, {{0.0, 0.0, 0.0}, {-10.0, -10.0}}, true).magnitudeDb;
  EXPECT_NEAR(power[1], 10.0 * std::log10(0.55), 1e-12);
  const SignalVector db =
      averageResponses({f, coarse}, {{0.0, 0.0, 0.0}, {-10.0, -20.0}}, false).magnitudeDb;
  EXPECT_NEAR(db[1], -7.5, 1e-12);  // the second read at 200 Hz: halfway in log-frequency
  EXPECT_THROW(averageResponses({}, {}, true), std::invalid_argument);
  // Only over the frequencies both cover: a response of 1-2 kHz is held at
  // no end value across the band.
  const AveragedResponse narrow =
      averageResponses({f, {150.0, 450.0}}, {{0.0, 0.0, 0.0}, {-10.0, -10.0}}, true);
  EXPECT_EQ(narrow.freqs, (SignalVector{200.0, 400.0}));
  EXPECT_THROW(averageResponses({f, {1000.0, 2000.0}}, {{0.0, 0.0, 0.0}, {0.0, 0.0}}, true),
               std::invalid_argument);
}

}  // namespace
}  // namespace quorvex
