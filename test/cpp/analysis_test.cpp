#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "analysis/measurement.h"
#include "analysis/sweep.h"
#include "audio/pass_stream.h"
#include "common/constants.h"
#include "dsp/convolve.h"
#include "dsp/response.h"
#include "fixtures.h"

namespace quorvex {
namespace {

// Delays by a fractional `d` with a Kaiser-windowed sinc (independent of the
// FFT shift under test); zero before the signal.
SignalVector sincDelay(const SignalVector& x, double d) {
  const int half = 96;
  const double beta = 10.0;
  auto bessel = [](double v) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
      term *= (v / (2.0 * k)) * (v / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  const auto whole = static_cast<long>(std::floor(d));
  const double frac = d - static_cast<double>(whole);
  std::vector<double> kernel;
  for (int j = -half; j <= half; ++j) {
    const double t = j - frac;
    const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
    const double r = t / (half + 1);
    const double w = std::abs(r) < 1.0 ? bessel(beta * std::sqrt(1.0 - r * r)) / bessel(beta) : 0.0;
    kernel.push_back(sinc * w);
  }
  SignalVector y(x.size(), 0.0);
  for (long n = 0; n < static_cast<long>(x.size()); ++n) {
    double sum = 0.0;
    for (int j = -half; j <= half; ++j) {
      const long m = n - whole - j;
      if (m < 0 || m >= static_cast<long>(x.size())) continue;
      sum += x[static_cast<size_t>(m)] * kernel[static_cast<size_t>(j + half)];
    }
    y[static_cast<size_t>(n)] = sum;
  }
  return y;
}

SignalVector convolveWith(const SignalVector& x, const SignalVector& h) {
  SignalVector y = testing::directConvolution(x, h);
  y.resize(x.size());
  return y;
}

struct Fixture {
  SweepPlan plan = planSweep(1.0, -6.0, 0.5);
  SignalVector sweep = generateSweep(plan);
  SweepReference ref = prepareSweep(plan, sweep);
  SignalVector frame = playbackFrame(plan, sweep);
};

// A small resonant system: a decaying two-tap echo pattern.
SignalVector smallSystem() {
  SignalVector h(400, 0.0);
  h[0] = 0.8;
  h[1] = -0.3;
  for (size_t n = 2; n < h.size(); ++n) {
    const auto t = static_cast<double>(n);
    h[n] = 0.2 * std::exp(-0.02 * t) * std::cos(0.3 * t);
  }
  return h;
}

TEST(SweepAnalysis, RecoversAKnownSystemAtItsLatency) {
  Fixture f;
  const SignalVector h = smallSystem();
  const uint32_t latency = 1789;
  SignalVector rec = convolveWith(f.frame, h);
  rec.insert(rec.begin(), latency, 0.0);
  rec.resize(f.plan.totalSamples());
  PassAnalysis a = analyzePass(f.ref, rec);
  const SweepResult r = finishAverage(f.ref, a.spectrum);
  EXPECT_NEAR(r.latency, latency, 0.5);
  ASSERT_GE(r.ir.size(), latency + f.plan.tailSamples);
  double worst = 0.0;
  for (size_t n = 0; n < h.size(); ++n) worst = std::max(worst, std::abs(r.ir[latency + n] - h[n]));
  EXPECT_LT(worst, 1e-9);
  EXPECT_LT(r.preEnergyDb, -100.0);
  EXPECT_GT(r.peakToNoiseDb, 150.0);
  // Its lead-in is silent: given that silence as its noise, nothing below the
  // sweep's start is quieted, and the response is the same bit for bit.
  ComplexVector again = analyzePass(f.ref, rec).spectrum;
  const SweepResult withNoise = finishAverage(f.ref, again, a.noisePsd);
  ASSERT_EQ(withNoise.ir.size(), r.ir.size());
  for (size_t n = 0; n < r.ir.size(); ++n) ASSERT_EQ(withNoise.ir[n], r.ir[n]) << n;
  EXPECT_EQ(withNoise.peakToNoiseDb, r.peakToNoiseDb);
  const ComplexVector truth = dtft(h, r.response.freqs, 48000.0);
  for (size_t i = 0; i < truth.size(); ++i)
    ASSERT_NEAR(r.response.magnitudeDb[i], 20.0 * std::log10(std::abs(truth[i])), 1e-6) << i;
  EXPECT_GE(r.response.freqs.front(), 20.0 - 1e-9);
  EXPECT_LE(r.response.freqs.front(), 20.0 + 1e-9);
  EXPECT_GE(r.response.freqs.back(), 20000.0);
}

TEST(SweepAnalysis, CutRecordingEndsShowAsLoss) {
  // The fault the lead-in and tail exist for: without the last samples the top octave sags.
  Fixture f;
  SignalVector rec(f.frame.size(), 0.0);
  const uint32_t latency = 2000;
  for (size_t n = latency; n < rec.size(); ++n) rec[n] = f.frame[n - latency];
  for (size_t n = f.plan.leadSamples + f.plan.sweepSamples; n < rec.size(); ++n) rec[n] = 0.0;
  ComplexVector spectrum = analyzePass(f.ref, rec).spectrum;
  const SweepResult r = finishAverage(f.ref, spectrum);
  EXPECT_LT(r.response.magnitudeDb.back(), -3.0);
}

TEST(SweepAnalysis, HarmonicsOfAPolynomialMatchTheSineIdentities) {
  // y = x + a3 x^3 + a5 x^5, no DC: for x = A sin, x^3 = A^3 (3 sin - sin 3) / 4 and
  // x^5 = A^5 (10 sin - 5 sin 3 + sin 5) / 16.
  Fixture f;
  const double a3 = 0.2, a5 = 0.3;
  SignalVector rec(f.frame.size(), 0.0);
  const uint32_t latency = 700;
  for (size_t n = latency; n < rec.size(); ++n) {
    const double x = f.frame[n - latency];
    rec[n] = x + a3 * x * x * x + a5 * x * x * x * x * x;
  }
  ComplexVector spectrum = analyzePass(f.ref, rec).spectrum;
  const SweepResult r = finishAverage(f.ref, spectrum);
  const double a = f.plan.amplitude;
  const double fundamental = 1.0 + 0.75 * a3 * a * a + 10.0 / 16.0 * a5 * std::pow(a, 4);
  const double third = 0.25 * a3 * a * a + 5.0 / 16.0 * a5 * std::pow(a, 4);
  const double fifth = a5 * std::pow(a, 4) / 16.0;
  // Up to 2 kHz: above, the fifth harmonic folds back from beyond 24 kHz as
  // a falling chirp that the deconvolution smears over every window.
  for (double hz : {200.0, 1000.0, 2000.0}) {
    const auto i = static_cast<size_t>(std::lround(48.0 * std::log2(hz / 20.0)));
    EXPECT_NEAR(r.response.magnitudeDb[i], 20.0 * std::log10(fundamental), 0.03) << hz;
    EXPECT_NEAR(r.distortion.harmonicsDb[1][i], 20.0 * std::log10(third / fundamental), 0.1) << hz;
    EXPECT_NEAR(r.distortion.harmonicsDb[3][i], 20.0 * std::log10(fifth / fundamental), 0.1) << hz;
    // The even harmonics are nothing: rounding noise at most, or no figure.
    for (const size_t even : {0u, 2u}) {
      const double h = r.distortion.harmonicsDb[even][i];
      EXPECT_TRUE(std::isnan(h) || h < -90.0) << hz << " " << h;
    }
    const double thd = 100.0 * std::hypot(third, fifth) / fundamental;
    EXPECT_NEAR(r.distortion.thdPercent[i], thd, 0.01 * thd) << hz;
  }
  // Past the sweep's top the harmonic has no value.
  EXPECT_TRUE(std::isnan(r.distortion.harmonicsDb[3].back()));
}

TEST(SweepAnalysis, DelayEstimateIsSubSample) {
  Fixture f;
  SignalVector base(f.frame.size(), 0.0);
  const uint32_t latency = 1500;
  for (size_t n = latency; n < base.size(); ++n) base[n] = f.frame[n - latency];
  const PassAnalysis a = analyzePass(f.ref, base);
  for (double d : {0.3, -0.45, 2.75, -7.6, 4999.9}) {
    const PassAnalysis b = analyzePass(f.ref, sincDelay(base, d));
    EXPECT_NEAR(estimateDelay(a.spectrum, b.spectrum, 48000.0), d, 0.01) << d;
    ComplexVector moved = b.spectrum;
    advanceSpectrum(moved, d);
    const SweepResult r = finishAverage(f.ref, moved);
    EXPECT_NEAR(r.latency, latency, 0.05) << d;
  }
}

TEST(SweepAnalysis, ClippingTable) {
  struct Case {
    const char* name;
    double peak;
    double limit;  // hard clip level
    bool clipped;
  };
  for (const Case& c : {Case{"clean", 0.5, 1.0, false}, Case{"full scale", 0.999, 1.0, true},
                        Case{"limited", 0.9, 0.5, true}}) {
    SignalVector x(48000);
    for (size_t n = 0; n < x.size(); ++n) {
      const double v = c.peak * std::sin(2.0 * kPi * 997.0 * static_cast<double>(n) / 48000.0);
      x[n] = static_cast<float>(std::clamp(v, -c.limit, c.limit));
    }
    EXPECT_EQ(detectClipping(x).clipped(), c.clipped) << c.name;
  }
}

TEST(Smoothing, PowerAverageOverTheBand) {
  const SignalVector grid = responseGrid();
  SignalVector flat(grid.size(), -3.0);
  for (double v : smoothFractionalOctave(grid, flat, 1.0 / 6.0)) ASSERT_NEAR(v, -3.0, 1e-12);
  // One point at +10 dB among 0 dB: 1/6 octave on a 48-per-octave grid spans 9 points.
  SignalVector spike(grid.size(), 0.0);
  spike[240] = 10.0;
  const SignalVector s = smoothFractionalOctave(grid, spike, 1.0 / 6.0);
  EXPECT_NEAR(s[240], 10.0 * std::log10((8.0 + 10.0) / 9.0), 1e-9);
  EXPECT_NEAR(s[236], s[240], 1e-12);
  EXPECT_NEAR(s[230], 0.0, 1e-12);
}

TEST(Smoothing, RunningSumsGiveTheWindowSumsOfTheDefinition) {
  // A curve from +60 to -300 dB, quiet stretches right after loud ones, and
  // NaN and -inf points, which no window counts: against the sum written out
  // window by window.
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> level(-300.0, 60.0);
  SignalVector f, db;
  for (int i = 0; i < 3000; ++i) {
    f.push_back(20.0 * std::exp2(i / 96.0));
    const int stretch = (i / 200) % 3;
    db.push_back(stretch == 0 ? level(rng) : stretch == 1 ? level(rng) - 200.0 : 40.0);
  }
  db[100] = NAN;
  db[1500] = -INFINITY;
  const double fraction = 1.0 / 3.0;
  const SignalVector got = smoothFractionalOctave(f, db, fraction);
  const double half = std::exp2(fraction / 2.0) * (1.0 + 1e-9);
  for (size_t i = 0; i < f.size(); ++i) {
    double power = 0.0;
    int count = 0;
    for (size_t j = 0; j < f.size(); ++j) {
      if (f[j] < f[i] / half || f[j] > f[i] * half || !std::isfinite(db[j])) continue;
      power += std::pow(10.0, db[j] / 10.0);
      ++count;
    }
    ASSERT_NEAR(got[i], 10.0 * std::log10(power / count), 1e-9) << i;
  }
}

TEST(Smoothing, RefusesBadInput) {
  const SignalVector f{100.0, 200.0, 300.0};
  EXPECT_THROW(smoothFractionalOctave(f, {0.0, 0.0}, 0.5), std::invalid_argument);
  EXPECT_THROW(smoothFractionalOctave({100.0, 50.0}, {0.0, 0.0}, 0.5), std::invalid_argument);
  EXPECT_THROW(smoothFractionalOctave(f, {0.0, 0.0, 0.0}, 0.0), std::invalid_argument);
  EXPECT_THROW(smoothFractionalOctave({0.0, 1.0}, {0.0, 0.0}, 0.5), std::invalid_argument);
}

// The measurement loop with a stand-in for the stream.
struct FakePath {
  std::vector<double> delays;  // per attempt, samples (the base latency is added)
  int stallOn = -1;            // attempt whose recording jumps mid-sweep
  int underrunOn = -1;
  std::vector<double> gains;     // per attempt; 1 past the end
  uint32_t underrunEnd = 30000;  // inside the sweep
  std::vector<std::string> underrunMessages;
  bool silent = false;  // the chosen channel records only zeros
  bool underrunAlways = false;
  double square = 0.0;  // y = x + square x^2: a second harmonic of square * peak / 2
  enum class Noise { White, Pink, Rumble };
  double noise = 0.0;      // rms of noise added to every recording, of `kind`
  double reverbT60 = 0.0;  // seconds: a decaying noise tail after the direct sound
  Noise kind = Noise::White;
  double highPassHz = 0.0;  // a first-order high-pass in the path: AC-coupled hardware
  int clickOn = -1;         // attempt with a 1 ms click of half scale at clickAt
  size_t clickAt = 0;
  int louderOn = -1;      // attempt whose noise, from its first sample, is ten times the others'
  int silentLeadOn = -1;  // attempt whose lead-in records digital silence
  int whineOn = -1;       // the only attempt with the whine (-1: every one)
  double whine = 0.0;     // amplitude of a steady tone in every recording, at whineHz
  double whineHz = 0.0;
  std::mt19937 rng{7};
  std::vector<bool> heard;
  int attempts = 0;
  std::optional<uint32_t> frameLength;  // once the automatic tail chose it

  CapturePass capture() {
    return [this](const PassPlayback& playback, uint32_t attempt) {
      const SignalVector& play = *playback.samples;
      ++attempts;
      const double d = 1200.0 + (attempt < delays.size() ? delays[attempt] : 0.0);
      CaptureOutcome c;
      c.recording = sincDelay(play, d);
      if (reverbT60 > 0.0) {
        // A room: the direct sound and a noise tail falling 60 dB in reverbT60.
        std::mt19937 tailNoise(3);
        std::normal_distribution<double> gauss(0.0, 0.05);
        SignalVector room(static_cast<size_t>(4.0 * reverbT60 * 48000.0), 0.0);
        room[0] = 1.0;
        for (size_t n = 48; n < room.size(); ++n)
          room[n] = gauss(tailNoise) *
                    std::pow(10.0, -3.0 * static_cast<double>(n) / (reverbT60 * 48000.0));
        fftConvolve(c.recording, room);
        c.recording.resize(play.size());
      }
      if (highPassHz > 0.0) {
        const double a = 1.0 / (1.0 + 2.0 * kPi * highPassHz / 48000.0);
        double x1 = 0.0;
        double y1 = 0.0;
        for (double& v : c.recording) {
          y1 = a * (y1 + v - x1);
          x1 = v;
          v = y1;
        }
      }
      if (static_cast<int>(attempt) == stallOn) {
        // The server stopped for 150 ms: what follows arrives late.
        const size_t at = 24000 + 30000, gap = 7200;
        c.recording.insert(c.recording.begin() + at, gap, 0.0);
        c.recording.resize(play.size());
      }
      if (static_cast<int>(attempt) == underrunOn || underrunAlways) {
        c.underruns.push_back({static_cast<int64_t>(underrunEnd) - 1024, underrunEnd});
        c.messages = underrunMessages;
      }
      if (attempt < gains.size())
        for (double& v : c.recording) v *= gains[attempt];
      if (silent) std::fill(c.recording.begin(), c.recording.end(), 0.0);
      for (double& v : c.recording) v += square * v * v;
      if (noise > 0.0) {
        std::normal_distribution<double> gauss(0.0, 1.0);
        double low = 0.0;
        double rumble = 0.0;
        for (double& v : c.recording) {
          const double g = gauss(rng);
          low += 0.02 * (g - low);  // a first-order low-pass at about 150 Hz
          // A room's or a microphone's rumble: most of its power below 2 Hz.
          rumble += 2.5e-4 * (g - rumble);
          v += (static_cast<int>(attempt) == louderOn ? 10.0 : 1.0) * noise *
               (kind == Noise::Pink     ? low / 0.1
                : kind == Noise::Rumble ? 30.0 * rumble / 0.0112 + g
                                        : g);
        }
      }
      if (static_cast<int>(attempt) == clickOn)
        for (size_t i = 0; i < 48; ++i)
          c.recording[clickAt + i] += 0.5 * std::sin(kPi * static_cast<double>(i) / 48.0);
      for (size_t n = 0; n < c.recording.size() && whine > 0.0 &&
                         (whineOn < 0 || static_cast<int>(attempt) == whineOn);
           ++n)
        c.recording[n] += whine * std::sin(2.0 * kPi * whineHz * static_cast<double>(n) / 48000.0);
      if (static_cast<int>(attempt) == silentLeadOn)
        std::fill(c.recording.begin(), c.recording.begin() + playback.leadSamples, 0.0);
      c.heard = heard;
      // As the stream runner does: the first frame asked about each quarter
      // second of recording until it ends, the others as long.
      if (playback.frameEnd && !frameLength) {
        for (size_t n = playback.leadSamples; n <= c.recording.size() && !frameLength; n += 12000)
          frameLength =
              playback.frameEnd(SignalVector(c.recording.begin(), c.recording.begin() + n));
      }
      if (frameLength) c.recording.resize(*frameLength);
      return c;
    };
  }
};

SweepRequest shortRequest(uint32_t passes) {
  SweepRequest r;
  r.durationSec = 1.0;
  r.tailSec = 0.5;
  r.passes = passes;
  return r;
}

TEST(SweepMeasurementRun, ThePeakToNoiseIsTheNoiseOfTheResponseAsReturned) {
  using Noise = FakePath::Noise;
  struct Case {
    Noise kind;
    uint32_t passes;
    double highPassHz;  // below the sweep, the continuation from above errs
  };
  std::vector<Case> cases;
  for (const Noise kind : {Noise::White, Noise::Pink, Noise::Rumble})
    for (const uint32_t passes : {1u, 3u}) cases.push_back({kind, passes, 0.0});
  for (const Noise kind : {Noise::White, Noise::Rumble}) cases.push_back({kind, 1u, 3.0});
  for (const auto& [kind, passes, highPassHz] : cases) {
    {
      SweepRequest request = shortRequest(passes);
      request.tailSec = 4.0;
      FakePath clean;
      clean.highPassHz = highPassHz;
      const SweepMeasurement truth = runSweepMeasurement(request, clean.capture());
      FakePath noisy;
      noisy.highPassHz = highPassHz;
      noisy.noise = 1e-3;
      noisy.kind = kind;
      const SweepMeasurement m = runSweepMeasurement(request, noisy.capture());
      double error = 0.0;
      double peak = 0.0;
      for (size_t i = 0; i < m.result.ir.size(); ++i) {
        error += std::pow(m.result.ir[i] - truth.result.ir[i], 2);
        peak = std::max(peak, std::abs(m.result.ir[i]));
      }
      const double real =
          20.0 * std::log10(peak / std::sqrt(error / static_cast<double>(m.result.ir.size())));
      const char* name = kind == Noise::White ? "white" : kind == Noise::Pink ? "pink" : "rumble";
      std::printf("%s noise, %u passes, high-pass %.0f Hz: peak to noise %.2f dB, real %.2f dB\n",
                  name, passes, highPassHz, m.result.peakToNoiseDb, real);
      // Rumble, lifted most by the inverse below the sweep's start, would be a
      // wander under the whole response: quieted, what is left is mostly the
      // white noise.
      EXPECT_NEAR(m.result.peakToNoiseDb, real, 1.0)
          << name << ", " << passes << ", " << highPassHz;
      EXPECT_DOUBLE_EQ(m.result.noiseFloorDb, -m.result.peakToNoiseDb);
      // Passes that differ by their noise are all accepted: aligned by a
      // cross-correlation over every bin, the rumble the inverse lifts put
      // its peak anywhere, and they seemed to depart at 100-150 Hz.
      EXPECT_EQ(m.passes.size(), passes) << name;
      // The system is linear: no harmonic may show.
      size_t shown = 0;
      for (const SignalVector& h : m.result.distortion.harmonicsDb)
        shown += static_cast<size_t>(
            std::count_if(h.begin(), h.end(), [](double v) { return !std::isnan(v); }));
      EXPECT_EQ(shown, 0u) << name << ", " << passes;
    }
  }
}

TEST(SweepMeasurementRun, AHumOrAWhineInTheNoiseIsNotDistortion) {
  // A steady tone 80 dB over the noise, in a linear system. A harmonic's
  // window caught its sidelobes 100 Hz either side (3 kHz, 1 s), and, longer
  // than the lead-in's segments, the line itself (60 Hz, 10 s: H2 -32 dB at
  // 30 Hz, H3 -36 dB at 20 Hz).
  for (const auto& [hz, sec] : {std::pair{50.0, 1.0},
                                {60.0, 10.0},
                                {150.0, 5.0},
                                {3000.0, 1.0},
                                {3000.0, 5.0},
                                {12900.0, 1.0}}) {
    FakePath path;
    path.noise = 1e-4;
    path.whine = 3e-3;
    path.whineHz = hz;
    SweepRequest request = shortRequest(1);
    request.durationSec = sec;
    const SweepMeasurement m = runSweepMeasurement(request, path.capture());
    for (size_t k = 0; k < m.result.distortion.harmonicsDb.size(); ++k) {
      const SignalVector& h = m.result.distortion.harmonicsDb[k];
      for (size_t i = 0; i < h.size(); ++i)
        EXPECT_TRUE(std::isnan(h[i])) << hz << " Hz, " << sec << " s: H" << k + 2 << " " << h[i]
                                      << " dB at " << m.result.distortion.freqs[i];
    }
  }
}

TEST(SweepMeasurementRun, AnAutomaticTailEndsWhereTheDecayDoes) {
  // T60 1.5 s: the decay's end, 60 dB below its start, comes 1.5 s after
  // the direct sound, and the tail goes on half as long again; no room at
  // all needs only the shortest tail. Every pass records the tail the first
  // chose, and none is cut.
  for (const double t60 : {1.5, 0.6, 0.0}) {
    FakePath path;
    path.reverbT60 = t60;
    SweepRequest request = shortRequest(2);
    request.autoTail = true;
    request.tailSec = 0.0;  // not looked at
    const SweepMeasurement m = runSweepMeasurement(request, path.capture());
    ASSERT_TRUE(path.frameLength) << t60;
    if (t60 > 0.0) {
      EXPECT_GE(m.tailSec, 1.5 * t60 - 0.4) << t60;
      EXPECT_LE(m.tailSec, 1.5 * t60 + 0.6) << t60;
    } else {
      EXPECT_EQ(m.tailSec, kAutoTailMinSec);
    }
    EXPECT_EQ(m.passes.size(), 2u);
    EXPECT_TRUE(m.passes[1].accepted) << m.passes[1].reason;
    for (const std::string& w : m.warnings) EXPECT_NE(w.rfind("the tail", 0), 0u) << w;
    EXPECT_EQ(m.result.ir.size() >= static_cast<size_t>(m.tailSec * 48000.0), true);
  }
}

TEST(SweepMeasurementRun, AnAutomaticTailInRumbleEndsWhereTheDecayMeetsTheNoise) {
  // The rumble under the decay is quieted as it is in the response returned:
  // the floor (about -73 dB) lies below the decay's end, 60 dB down, and the
  // tail reaches that as it would without the rumble. Unquieted, the rumble
  // looked like the decay's end at once, and the shortest tail was chosen.
  FakePath path;
  path.reverbT60 = 1.5;
  path.noise = 3e-3;
  path.kind = FakePath::Noise::Rumble;
  SweepRequest request = shortRequest(1);
  request.autoTail = true;
  const SweepMeasurement m = runSweepMeasurement(request, path.capture());
  EXPECT_LT(m.result.noiseFloorDb, -65.0);
  EXPECT_GE(m.tailSec, 1.5 * 1.5 - 0.4);
  for (const std::string& w : m.warnings) EXPECT_NE(w.rfind("the tail", 0), 0u) << w;
}

TEST(SweepMeasurementRun, ATailThatCutsTheDecayIsAWarningWithTheTailNeeded) {
  // 0.25 s: the warning names the tail as it was asked for, not as 0.2.
  for (const auto& [tailSec, warned] : {std::pair{0.5, true}, {0.25, true}, {4.0, false}}) {
    FakePath path;
    path.reverbT60 = 1.5;
    SweepRequest request = shortRequest(1);
    request.tailSec = tailSec;
    const SweepMeasurement m = runSweepMeasurement(request, path.capture());
    const auto w = std::find_if(m.warnings.begin(), m.warnings.end(), [](const std::string& t) {
      return t.rfind("the tail (tailSec ", 0) == 0;
    });
    ASSERT_EQ(w != m.warnings.end(), warned) << tailSec;
    if (!warned) continue;
    double above = 0.0, asked = 0.0, needed = 0.0;
    ASSERT_EQ(
        std::sscanf(w->c_str(),
                    "the tail (tailSec %lf) cuts the decay %lf dB short of its end (60 dB "
                    "below its start, or the noise floor): a tail of about %lf s would reach it",
                    &asked, &above, &needed),
        3)
        << *w;
    EXPECT_EQ(asked, tailSec);
    // The decay falls 40 dB a second: by 0.5 s it has fallen 20 of the 60 dB
    // aimed at, and the other 40 take another second.
    EXPECT_GE(needed, 1.3) << *w;
    EXPECT_LE(needed, 1.9) << *w;
    EXPECT_GE(above, 30.0) << *w;
  }
}

TEST(SweepMeasurementRun, AlignsPassesBeforeAveraging) {
  // Past the first three, passes are judged against the sums of those before.
  FakePath path;
  path.delays = {0.0, 2.4, -1.7, 0.6, 3.3};
  const SweepMeasurement m = runSweepMeasurement(shortRequest(5), path.capture());
  ASSERT_EQ(m.passes.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(m.passes[i].accepted);
    EXPECT_NEAR(m.passes[i].delay, path.delays[i], 0.01) << i;
  }
  EXPECT_NEAR(m.result.latency, 1200.0, 0.05);
  for (size_t i = 0; i < m.result.response.freqs.size(); ++i) {
    if (m.result.response.freqs[i] > 19500.0) break;
    ASSERT_NEAR(m.result.response.magnitudeDb[i], 0.0, 0.01) << m.result.response.freqs[i];
  }
  EXPECT_FALSE(m.clipped);
  EXPECT_NEAR(m.peakInputDbFS, -6.0, 0.1);
  EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
}

TEST(SweepMeasurementRun, RejectsAndReplacesBadPasses) {
  struct Case {
    const char* name;
    int stallOn, underrunOn;
    uint32_t passes, retries;
    std::vector<bool> accepted;
    const char* reason;
  };
  for (const Case& c : {
           Case{"stall", 0, -1, 1, 2, {false, true}, "disturbed recording"},
           Case{"underrun", -1, 1, 2, 2, {true, false, true}, "output underrun"},
           Case{"stall among three", 1, -1, 3, 1, {true, false, true, true}, "disturbed recording"},
           Case{"no retries", 1, -1, 2, 0, {true, false}, "disturbed recording"},
       }) {
    FakePath path;
    path.stallOn = c.stallOn;
    path.underrunOn = c.underrunOn;
    SweepRequest req = shortRequest(c.passes);
    req.retries = c.retries;
    const SweepMeasurement m = runSweepMeasurement(req, path.capture());
    ASSERT_EQ(m.passes.size(), c.accepted.size()) << c.name;
    bool warned = false;
    for (size_t i = 0; i < m.passes.size(); ++i) {
      EXPECT_EQ(m.passes[i].accepted, c.accepted[i]) << c.name << " pass " << i;
      if (!c.accepted[i]) {
        EXPECT_NE(m.passes[i].reason.find(c.reason), std::string::npos) << m.passes[i].reason;
      }
    }
    for (const std::string& w : m.warnings)
      warned = warned || w.find("rejected") != std::string::npos;
    EXPECT_TRUE(warned) << c.name;
    EXPECT_NEAR(m.result.latency, 1200.0, 0.05) << c.name;
    EXPECT_LT(m.result.preEnergyDb, -100.0) << c.name;
  }
}

TEST(SweepMeasurementRun, AClickIsRejectedOverAQuietOrANoisyFloorAndANoisierPassIsNot) {
  // A loud click's tail reaches the floor's gap as well as the harmonics'
  // windows; over a noise, both rise alike, as they do in a pass whose
  // noise grew, but that pass's lead-in rose with them. A lead-in of
  // digital silence, or noise below the sweep's start that the inverse
  // lifts into the floor, is no click either (half a sample between the
  // passes moves their peaks by 3 dB).
  struct Case {
    const char* name;
    double noise;
    int clickOn, louderOn, silentLeadOn, whineOn;
    bool rejected;
  };
  for (const Case& c : {Case{"click, clean", 0.0, 0, -1, -1, -1, true},
                        Case{"click, noise at -100 dBFS", 1e-5, 0, -1, -1, -1, true},
                        Case{"click, noise at -80 dBFS", 1e-4, 1, -1, -1, -1, true},
                        Case{"ten times the noise, no click", 1e-5, -1, 0, -1, -1, false},
                        Case{"a lead-in of digital silence", 1e-5, -1, -1, 1, -1, false},
                        Case{"3 Hz under the noise in one pass", 1e-5, -1, -1, -1, 1, false}}) {
    FakePath path;
    path.noise = c.noise;
    path.clickOn = c.clickOn;
    path.clickAt = 24000 + 30000;  // inside the 1 s sweep
    path.louderOn = c.louderOn;
    path.silentLeadOn = c.silentLeadOn;
    path.whineOn = c.whineOn;
    path.whine = c.whineOn >= 0 ? 0.3 * c.noise : 0.0;
    path.whineHz = 3.0;
    path.delays = {0.0, 0.5};
    SweepRequest req = shortRequest(2);
    const SweepMeasurement m = runSweepMeasurement(req, path.capture());
    const int judged = std::max({c.clickOn, c.louderOn, c.silentLeadOn, c.whineOn});
    ASSERT_GT(m.passes.size(), static_cast<size_t>(judged)) << c.name;
    EXPECT_EQ(m.passes[static_cast<size_t>(judged)].accepted, !c.rejected)
        << c.name << ": " << m.passes[static_cast<size_t>(judged)].reason;
    if (c.rejected) {
      EXPECT_EQ(m.passes[static_cast<size_t>(judged)].reason.rfind(
                    "a click or knock during the pass: ", 0),
                0u)
          << c.name << ": " << m.passes[static_cast<size_t>(judged)].reason;
    }
    size_t accepted = 0;
    for (const auto& p : m.passes) accepted += p.accepted ? 1 : 0;
    EXPECT_EQ(accepted, 2u) << c.name;
  }
}

TEST(SweepMeasurementRun, ReplacesAPassThatDepartsFromTheOthers) {
  struct Case {
    const char* name;
    uint32_t passes;
    std::vector<double> gains;
    std::vector<bool> accepted;
  };
  // 3 dB down: a pass the checks of its own cannot tell from a good one.
  // Each pass comes a little later than the one before: the delays are
  // told against the first accepted pass, whichever that is at the end.
  for (const Case& c : {
           Case{"one of three", 3, {1.0, 0.7}, {true, false, true, true}},
           Case{"two disagree: a third decides", 2, {1.0, 0.7}, {true, false, true}},
           Case{"the first is the odd one", 3, {0.7}, {false, true, true, true}},
           Case{"one of six, after three agreed",
                6,
                {1.0, 1.0, 1.0, 1.0, 0.7},
                {true, true, true, true, false, true, true}},
       }) {
    FakePath path;
    path.gains = c.gains;
    for (size_t i = 0; i < c.accepted.size(); ++i)
      path.delays.push_back(0.7 * static_cast<double>(i));
    const SweepMeasurement m = runSweepMeasurement(shortRequest(c.passes), path.capture());
    ASSERT_EQ(m.passes.size(), c.accepted.size()) << c.name;
    const size_t first = static_cast<size_t>(std::find(c.accepted.begin(), c.accepted.end(), true) -
                                             c.accepted.begin());
    for (size_t i = 0; i < m.passes.size(); ++i) {
      EXPECT_EQ(m.passes[i].accepted, c.accepted[i]) << c.name << " pass " << i;
      EXPECT_NEAR(m.passes[i].delay, path.delays[i] - path.delays[first], 0.01) << c.name << i;
      if (!c.accepted[i]) {
        EXPECT_EQ(m.passes[i].reason.rfind("departs from the other passes", 0), 0u);
      }
    }
    EXPECT_NEAR(m.result.latency, 1200.0 + path.delays[first], 0.05) << c.name;
    for (size_t i = 0; i < m.result.response.freqs.size(); ++i) {
      if (m.result.response.freqs[i] > 19500.0) break;
      ASSERT_NEAR(m.result.response.magnitudeDb[i], 0.0, 0.01) << c.name;
    }
  }
}

TEST(SweepMeasurementRun, AnUnderrunOutsideTheSweepCostsNothing) {
  // Flagged buffers up to 2048 or 12000 frames: the gap lies in the first half
  // of the 24000-frame lead-in. One ending at 13000 reaches past it; one at
  // 90000 lies in the tail, after the sweep ended at 72000, where the next
  // pass's silence begins. The library's own underrun text goes with the
  // flag; an overrun never passes.
  const std::string underrun = "RtApiAlsa::callbackEvent: audio write error, underrun.";
  const std::string overrun = "RtApiAlsa::callbackEvent: audio read error, overrun.";
  struct Row {
    uint32_t end;
    std::vector<std::string> messages;
    bool accepted;
  };
  for (const Row& row : {Row{2048, {}, true}, Row{12000, {underrun}, true}, Row{13000, {}, false},
                         Row{13000, {underrun}, false}, Row{2048, {overrun}, false},
                         Row{90000, {underrun}, true}, Row{72500, {}, false}}) {
    FakePath path;
    path.underrunOn = 0;
    path.underrunEnd = row.end;
    path.underrunMessages = row.messages;
    SweepRequest req = shortRequest(1);
    req.retries = 1;
    const SweepMeasurement m = runSweepMeasurement(req, path.capture());
    EXPECT_EQ(m.passes[0].accepted, row.accepted) << row.end << " " << row.messages.size();
    EXPECT_EQ(m.passes.size(), row.accepted ? 1u : 2u) << row.end;
  }
}

TEST(SweepMeasurementRun, DigitalSilenceOnTheChosenChannelStopsAtOnce) {
  struct Row {
    uint32_t channel;
    std::vector<bool> heard;
    const char* text;
  };
  for (const Row& row : {
           Row{3,
               {true, true, false},
               "inputChannel 3 recorded only digital silence; channels 1 and 2 recorded a signal"},
           Row{2,
               {true, false},
               "inputChannel 2 recorded only digital silence; channel 1 recorded a signal"},
           Row{1,
               {false, false},
               "inputChannel 1 recorded only digital silence; no input channel recorded a signal "
               "(is the output muted, or the input the wrong device?)"},
       }) {
    FakePath path;
    path.silent = true;
    path.heard = row.heard;
    SweepRequest req = shortRequest(3);
    req.inputChannel = row.channel;
    try {
      runSweepMeasurement(req, path.capture());
      ADD_FAILURE() << row.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    EXPECT_EQ(path.attempts, 1) << "a pass repeated after digital silence";
  }
}

TEST(SweepMeasurementRun, TellsWhatStandsAcceptedAndTheLatestRejection) {
  FakePath path;
  path.underrunOn = 1;
  std::vector<std::pair<uint32_t, std::string>> told;
  runSweepMeasurement(
      shortRequest(2), path.capture(),
      [&](uint32_t accepted, const std::string& last) { told.emplace_back(accepted, last); });
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), (std::pair<uint32_t, std::string>{1, ""}));
  EXPECT_EQ(told.back().first, 2u);
  EXPECT_EQ(told.back().second, "pass 2: output underrun in 1 buffers");
}

TEST(SweepMeasurementRun, EveryPassStarvedOfOutputPointsAtAnotherProgram) {
  FakePath path;
  path.underrunAlways = true;
  SweepRequest req = shortRequest(1);
  req.retries = 1;
  try {
    runSweepMeasurement(req, path.capture());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "no usable pass (pass 1: output underrun in 1 buffers; pass 2: output underrun in 1 "
        "buffers): the output device seems to be in use by another program");
  }
}

TEST(SweepMeasurementRun, ANonlinearSystemIsFlaggedWithItsThdAndFrequency) {
  // At the default -6 dBFS peak (0.5), x + 0.2 x^2 has H2 at 5 %; x + 0.01 x^2 at 0.25 %.
  for (const auto& [square, flagged] : {std::pair{0.2, true}, {0.01, false}, {0.0, false}}) {
    FakePath path;
    path.square = square;
    const SweepMeasurement m = runSweepMeasurement(shortRequest(1), path.capture());
    const auto warning =
        std::find_if(m.warnings.begin(), m.warnings.end(),
                     [](const std::string& w) { return w.rfind("THD reaches ", 0) == 0; });
    EXPECT_EQ(warning != m.warnings.end(), flagged) << square;
    if (flagged && warning != m.warnings.end()) {
      double thd = 0.0, hz = 0.0;
      ASSERT_EQ(std::sscanf(warning->c_str(), "THD reaches %lf %% at %lf Hz", &thd, &hz), 2)
          << *warning;
      // 5 % where the harmonics are well apart; a 1 s sweep reads more in the bass.
      EXPECT_GE(thd, 4.5) << *warning;
      EXPECT_GE(hz, 100.0);
      EXPECT_LE(hz, 5000.0);
      EXPECT_NE(warning->find("measure again at a lower level"), std::string::npos);
    }
  }
}

TEST(SweepMeasurementRun, FailsWhenNoPassIsUsable) {
  FakePath path;
  path.underrunOn = 0;
  SweepRequest req = shortRequest(1);
  req.retries = 0;
  EXPECT_THROW(runSweepMeasurement(req, path.capture()), std::runtime_error);
}

TEST(SweepMeasurementRun, RefusesBadRequestsNamingTheOption) {
  struct Case {
    const char* option;
    SweepRequest r;
  };
  auto with = [](auto change) {
    SweepRequest r;
    change(r);
    return r;
  };
  for (const Case& c : {Case{"durationSec", with([](SweepRequest& r) { r.durationSec = 0.0; })},
                        Case{"passes", with([](SweepRequest& r) { r.passes = 0; })},
                        Case{"level", with([](SweepRequest& r) { r.levelDb = 1.0; })},
                        Case{"tailSec", with([](SweepRequest& r) { r.tailSec = NAN; })},
                        Case{"retries", with([](SweepRequest& r) { r.retries = 100; })},
                        Case{"inputChannel", with([](SweepRequest& r) { r.inputChannel = 0; })}}) {
    try {
      validateRequest(c.r);
      ADD_FAILURE() << c.option;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.option, 0), 0u) << e.what();
    }
  }
}

// Drives a pass stream as the audio thread does, 4 frames a buffer, input
// frame p carrying p + 1 on channel 1 and -(p + 1) on the others.
std::shared_ptr<const SignalVector> frameOf(std::initializer_list<double> samples) {
  return std::make_shared<const SignalVector>(samples);
}

int drive(PassStream& job, unsigned channelsIn, unsigned channelsOut, unsigned buffers,
          std::vector<double>* played = nullptr, unsigned status = 0) {
  int result = 0;
  for (unsigned b = 0; b < buffers; ++b) {
    const uint64_t at = job.position();
    std::vector<double> in(4 * channelsIn), out(4 * channelsOut);
    for (unsigned f = 0; f < 4; ++f)
      for (unsigned c = 0; c < channelsIn; ++c)
        in[f * channelsIn + c] = (c == 0 ? 1.0 : -1.0) * static_cast<double>(at + f + 1);
    result = job.process(out.data(), in.data(), 4, status);
    if (played) played->insert(played->end(), out.begin(), out.end());
  }
  return result;
}

TEST(PassStream, PlaysThePassesBackToBackOverOneLeadIn) {
  // Frames of 6: 2 of silence, a sweep of 2, 2 after it. Pass 1 follows
  // pass 0 at 4, its silence laid over pass 0's last two frames.
  PassStream job(frameOf({0.0, 0.0, 0.5, 0.25, 0.0, 0.0}), 2, 3, 1);
  AudioDevice out, in;
  out.outputChannels = 1;
  in.inputChannels = 1;
  unsigned oc = 0, ic = 0;
  job.chooseChannels(out, in, oc, ic);
  ASSERT_EQ(oc, 1u);
  job.schedule(0);
  job.schedule(0);
  EXPECT_EQ(job.frameStart(1), 4u);
  std::vector<double> played;
  EXPECT_EQ(drive(job, 1, 1, 3, &played), 0);
  EXPECT_EQ(played, (std::vector<double>{0, 0, 0.5, 0.25, 0, 0, 0.5, 0.25, 0, 0, 0, 0}));
  SignalVector rec, ref;
  ASSERT_TRUE(job.copyFrame(0, rec, ref));
  EXPECT_EQ(rec, (SignalVector{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(job.copyFrame(1, rec, ref));
  EXPECT_EQ(rec, (SignalVector{5, 6, 7, 8, 9, 10}));
  uint32_t pass = 0;
  double fraction = 0.0;
  job.progress(pass, fraction);
  EXPECT_EQ(pass, 1u);
  EXPECT_DOUBLE_EQ(fraction, 1.0);
  // Scheduled late: its sweep 3 frames ahead of where the stream is, its
  // silence partly recorded already.
  ASSERT_TRUE(job.schedule(3));
  EXPECT_EQ(job.frameStart(2), 13u);
  EXPECT_FALSE(job.schedule(0));  // three at most
  EXPECT_FALSE(job.copyFrame(2, rec, ref));
  EXPECT_FALSE(job.complete());
  job.finish();
  EXPECT_EQ(drive(job, 1, 1, 1), 2);  // what is left to play is silence
  EXPECT_TRUE(job.complete());
}

TEST(PassStream, AFrameShortenedWhileItRecordsEndsThereAndSoDoTheNext) {
  PassStream job(frameOf({0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0}), 2, 2, 1);
  job.schedule(0);
  drive(job, 1, 1, 1);
  SignalVector rec, ref;
  job.copyRecorded(0, rec);
  EXPECT_EQ(rec, (SignalVector{1, 2, 3, 4}));
  job.setFrameLength(5);
  job.schedule(0);
  EXPECT_EQ(job.frameStart(1), 3u);  // back to back with the shorter frame
  ASSERT_FALSE(job.copyFrame(0, rec, ref));
  std::vector<double> played;
  drive(job, 1, 1, 2, &played);
  EXPECT_EQ(played, (std::vector<double>{0, 0.5, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(job.copyFrame(0, rec, ref));
  EXPECT_EQ(rec, (SignalVector{1, 2, 3, 4, 5}));
  ASSERT_TRUE(job.copyFrame(1, rec, ref));
  EXPECT_EQ(rec, (SignalVector{4, 5, 6, 7, 8}));
}

TEST(PassStream, KeepsWhereTheLibraryFlaggedBuffersAndSpoke) {
  PassStream job(frameOf({0.0, 0.5, 0.5, 0.0}), 1, 1, 1);
  job.schedule(0);
  drive(job, 1, 1, 1);
  job.message("RtApiPulse::callbackEvent: audio write error, underrun.");
  drive(job, 1, 1, 1, nullptr, 2u | 1u);
  const auto flags = job.flags();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].at, 4u);
  EXPECT_FALSE(flags[0].underflow);
  EXPECT_TRUE(flags[1].underflow);
  ASSERT_EQ(job.messages().size(), 1u);
  EXPECT_EQ(job.messages()[0].at, 4u);
  // The ring holds a frame and two seconds: a frame that was recorded over
  // before it was copied is refused.
  drive(job, 1, 1, 24002);
  SignalVector rec, ref;
  EXPECT_FALSE(job.copyFrame(0, rec, ref));
}

TEST(PassStream, PlaysEveryOutputChannelAndRecordsTheChosenInput) {
  PassStream job(frameOf({0.1, 0.2, 0.3, 0.4, 0.5}), 0, 1, 2);
  AudioDevice out, in;
  out.outputChannels = 8;
  in.inputChannels = 2;
  unsigned oc = 0, ic = 0;
  job.chooseChannels(out, in, oc, ic);
  EXPECT_EQ(oc, 2u);
  EXPECT_EQ(ic, 2u);
  EXPECT_FALSE(job.channelMissing());
  job.schedule(0);
  std::vector<double> played;
  drive(job, 2, 2, 2, &played);
  EXPECT_EQ(played, (std::vector<double>{0.1, 0.1, 0.2, 0.2, 0.3, 0.3, 0.4, 0.4, 0.5, 0.5, 0, 0, 0,
                                         0, 0, 0}));
  SignalVector rec, ref;
  ASSERT_TRUE(job.copyFrame(0, rec, ref));
  EXPECT_EQ(rec, (SignalVector{-1, -2, -3, -4, -5}));
  EXPECT_EQ(job.heard(), (std::vector<bool>{true, true}));
  in.inputChannels = 1;
  job.chooseChannels(out, in, oc, ic);
  EXPECT_TRUE(job.channelMissing());
}

TEST(PassStream, OpensAStereoDeviceAsAPairForItsFirstChannel) {
  // Opened with one channel, the audio service would hand over a downmix.
  PassStream job(frameOf({0.1, 0.2}), 0, 1, 1);
  AudioDevice out, in;
  out.outputChannels = 2;
  unsigned oc = 0, ic = 0;
  for (const auto& [channels, opened] : {std::pair{1u, 1u}, {2u, 2u}, {32u, 2u}}) {
    in.inputChannels = channels;
    job.chooseChannels(out, in, oc, ic);
    EXPECT_EQ(ic, opened) << channels;
  }
}

TEST(PassStream, PlaysOnlyTheChosenOutputsAndRecordsTheReference) {
  PassStream job(frameOf({0.5, 0.25}), 0, 1, 1, 3, {3}, 96000);
  AudioDevice out, in;
  out.outputChannels = 4;
  in.inputChannels = 4;
  out.sampleRates = {44100, 48000, 96000};
  unsigned oc = 0, ic = 0;
  job.chooseChannels(out, in, oc, ic);
  EXPECT_EQ(oc, 3u);
  EXPECT_EQ(ic, 3u);
  EXPECT_EQ(job.sampleRate(), 96000u);
  EXPECT_TRUE(job.ratesOffered().empty());
  job.schedule(0);
  std::vector<double> played;
  drive(job, 3, 3, 1, &played);
  EXPECT_EQ((std::vector<double>(played.begin(), played.begin() + 6)),
            (std::vector<double>{0, 0, 0.5, 0, 0, 0.25}));
  SignalVector rec, ref;
  ASSERT_TRUE(job.copyFrame(0, rec, ref));
  EXPECT_EQ(rec, (SignalVector{1, 2}));
  EXPECT_EQ(ref, (SignalVector{-1, -2}));
  // One output named on a stereo device: the pair is opened, the other side silent.
  PassStream left(frameOf({0.5}), 0, 1, 1, 0, {1});
  out.outputChannels = 2;
  left.chooseChannels(out, in, oc, ic);
  EXPECT_EQ(oc, 2u);
  // A device that lists its rates without this one: the failure can say so.
  out.sampleRates = {44100, 48000};
  job.chooseChannels(out, in, oc, ic);
  EXPECT_TRUE(job.outputMissing());
  EXPECT_EQ(job.ratesOffered(), (std::vector<uint32_t>{44100, 48000}));
}

// Beside a timing reference: a subwoofer 43 dB below a full-range speaker
// but far over its noise is heard; noise alone, or a residue 80 dB down, is not.
TEST(TimingHeard, WithinFortyDbOrOverTheNoise) {
  struct Case {
    double peak, other, heard;
    bool expected;
  };
  for (const Case& c :
       {Case{0.02, 1.0, 0.0, true}, Case{0.007, 1.0, 0.0, false}, Case{0.007, 1.0, 1e-4, true},
        Case{0.007, 1.0, 0.01, false}, Case{5e-5, 1.0, 1e-6, false}, Case{1.0, 0.007, 0.0, true}}) {
    EXPECT_EQ(timingHeard(c.peak, c.other, c.heard), c.expected)
        << c.peak << " beside " << c.other << ", heard from " << c.heard;
  }
}

}  // namespace
}  // namespace quorvex
