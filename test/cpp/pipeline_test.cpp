#include "measure/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "measure/signals.h"

namespace quorvex {
namespace {

// Stands in for the audio path: records what is played, delayed by `latency`
// samples and scaled by the pass number, so averaging can be checked.
struct FakeAudio {
  uint32_t latency = 0;
  int failOnPass = 0;
  bool dropReference = false;
  int passes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  SignalVector played;

  DuplexPass pass() {
    return [this](DuplexState& s, uint32_t, uint32_t) -> int32_t {
      ++passes;
      if (passes == failOnPass) return -1;
      if (dropReference) s.captureRef = false;
      played = s.testSignal;
      for (uint32_t i = 0; i < s.length; ++i) {
        const double x = i >= latency ? s.testSignal[i - latency] * passes : 0.0;
        s.mic[i] = x;
        if (s.captureRef) s.ref[i] = -x;
      }
      s.position = s.length;
      s.finished = true;
      return 0;
    };
  }
  Pause pause() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

Measurement request(double durationSec, int32_t signalType, int32_t averages = 1) {
  Measurement m;
  m.durationSec = durationSec;
  m.signalType = signalType;
  m.averages = averages;
  return m;
}

// Runs on a thread that has never drawn, so noise signals are reproducible.
std::string measureOnFreshThread(Measurement& m, FakeAudio& audio) {
  std::string error;
  std::thread([&] { error = runMeasurement(m, audio.pass(), audio.pause()); }).join();
  return error;
}

double peak(const SignalVector& v) {
  double p = 0.0;
  for (double x : v) p = std::max(p, std::fabs(x));
  return p;
}

TEST(Pipeline, RejectsBadDurationsBeforeTouchingTheDevice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, const char*> cases[] = {
      {0.0, kDurationNotPositive},  {-1.0, kDurationNotPositive}, {nan, kSignalEmpty},
      {0.00001, kSignalEmpty},      {1e6, kDurationTooLong},      {std::numeric_limits<double>::infinity(), kDurationTooLong},
      {4294967296.0 / 48000.0, kDurationTooLong}};
  for (const auto& [duration, text] : cases) {
    for (int32_t code : {0, 2, 5}) {
      FakeAudio audio;
      Measurement m = request(duration, code);
      EXPECT_EQ(runMeasurement(m, audio.pass(), audio.pause()), text) << duration;
      EXPECT_EQ(audio.passes, 0);
      EXPECT_TRUE(m.state.testSignal.empty() || text == kSignalEmpty);
    }
  }
}

TEST(Pipeline, SweepWithoutFilterGivesTheImpulseResponse) {
  FakeAudio audio;
  audio.latency = 100;
  Measurement m = request(5.0, 0);
  ASSERT_EQ(runMeasurement(m, audio.pass(), audio.pause()), "");
  EXPECT_EQ(m.state.mic.size(), 524288u);
  EXPECT_EQ(m.sweepLen, 240000u);
  EXPECT_EQ(m.firDelay, 0u);
  EXPECT_EQ(m.preRoll, 0u);
  EXPECT_EQ(m.postRoll, 0u);
  EXPECT_FALSE(m.warned);
  EXPECT_EQ(m.sampleRate, 48000u);
  EXPECT_NEAR(peak(audio.played), 0.707, 1e-3);  // played as generated
  const auto at = std::max_element(m.state.mic.begin(), m.state.mic.end()) - m.state.mic.begin();
  EXPECT_EQ(at, 100);
  // about the share of bins the sweep covers (10 Hz to 21.6 kHz of 24 kHz)
  EXPECT_NEAR(m.state.mic[100], 0.9, 0.02);
}

TEST(Pipeline, AveragesPassesWithPausesBetweenThem) {
  const std::tuple<int32_t, int, size_t> cases[] = {{0, 1, 0}, {-3, 1, 0}, {1, 1, 0}, {3, 3, 2}};
  for (const auto& [averages, passes, pauses] : cases) {
    FakeAudio audio;
    Measurement m = request(0.1, 2, averages);
    ASSERT_EQ(measureOnFreshThread(m, audio), "");
    EXPECT_EQ(audio.passes, passes);
    ASSERT_EQ(audio.pauses.size(), pauses);
    for (auto d : audio.pauses) EXPECT_EQ(d, std::chrono::milliseconds(800));
    // pass p records p * signal, so the mean is (passes + 1) / 2 * signal
    const double factor = (passes + 1) / 2.0;
    ASSERT_EQ(m.state.mic.size(), audio.played.size());
    for (size_t i = 0; i < m.state.mic.size(); ++i) ASSERT_DOUBLE_EQ(m.state.mic[i], factor * audio.played[i]);
  }
}

TEST(Pipeline, FailingPassRejectsWithTheHardwareText) {
  FakeAudio audio;
  audio.failOnPass = 2;
  Measurement m = request(0.1, 0, 3);
  EXPECT_EQ(runMeasurement(m, audio.pass(), audio.pause()), kHardwareError);
  EXPECT_EQ(audio.passes, 2);
}

TEST(Pipeline, FilterDelayIsTrimmedAndRecordingsLineUp) {
  // A pure delay of 1024 samples as a 2049-tap filter: after trimming, the
  // recording must equal an unfiltered one up to the 0.5-peak scaling.
  SignalVector filter(2049, 0.0);
  filter[1024] = 1.0;
  FakeAudio filtered, plain;
  filtered.latency = plain.latency = 37;
  Measurement a = request(2.0, 1);
  a.filter = filter;
  Measurement b = request(2.0, 1);
  ASSERT_EQ(measureOnFreshThread(a, filtered), "");
  ASSERT_EQ(measureOnFreshThread(b, plain), "");
  EXPECT_EQ(a.firDelay, 1024u);
  EXPECT_EQ(a.preRoll, 1024u);
  EXPECT_EQ(a.postRoll, 1024u);
  EXPECT_EQ(a.sweepLen, 96000u);
  EXPECT_FALSE(a.warned);
  EXPECT_EQ(a.state.mic.size(), 96000u + 2048u - 1024u);
  EXPECT_EQ(b.state.mic.size(), 96000u);
  EXPECT_NEAR(peak(filtered.played), 0.5, 1e-12);
  // filtered playback is the raw pink noise normalised without fades, the plain one is finished
  SignalVector raw;
  std::thread([&] { generatePinkNoise(raw, 2.0); }).join();
  const double scale = 0.5 / peak(raw);
  for (size_t i = 0; i + 37 < 96000; ++i) {
    ASSERT_NEAR(a.state.mic[i + 37], raw[i] * scale, 1e-9) << i;
  }
}

TEST(Pipeline, SweepWithFilterKeepsThePowerOfTwoLength) {
  FakeAudio audio;
  Measurement m = request(5.0, 0);
  m.filter.assign(2049, 0.0);
  m.filter[1024] = 1.0;
  ASSERT_EQ(runMeasurement(m, audio.pass(), audio.pause()), "");
  EXPECT_EQ(m.state.mic.size(), 524288u);
  EXPECT_EQ(m.firDelay, 1024u);
  EXPECT_NEAR(peak(audio.played), 0.5, 1e-12);
}

TEST(Pipeline, WarnsWhenTheFilterIsLongComparedWithTheSignal) {
  for (const auto& [samples, warned] : {std::pair<double, bool>{2047, true}, {2048, false}}) {
    FakeAudio audio;
    Measurement m = request((samples + 0.5) / 48000.0, 2);
    m.filter.assign(2049, 0.001);
    ASSERT_EQ(runMeasurement(m, audio.pass(), audio.pause()), "");
    EXPECT_EQ(m.sweepLen, static_cast<uint32_t>(samples));
    EXPECT_EQ(m.warned, warned) << samples;
  }
}

TEST(Pipeline, OneTapFilterOnlyNormalises) {
  FakeAudio audio;
  Measurement m = request(0.5, 0);
  m.filter = {1.0};
  ASSERT_EQ(runMeasurement(m, audio.pass(), audio.pause()), "");
  EXPECT_EQ(m.firDelay, 0u);
  EXPECT_FALSE(m.warned);
  EXPECT_NEAR(peak(audio.played), 0.5, 1e-12);
  EXPECT_EQ(m.state.mic.size(), 65536u);
}

TEST(Pipeline, FinishingStepsPerCode) {
  // Code 3 is finished twice (generator and pipeline), code 9 is the sweep finished once.
  FakeAudio band;
  Measurement m3 = request(1.0, 3);
  ASSERT_EQ(measureOnFreshThread(m3, band), "");
  SignalVector expected;
  std::thread([&] {
    generateBandNoise(expected, 1.0, 30.0, 80.0);
    finishTestSignal(expected);
  }).join();
  EXPECT_EQ(band.played, expected);
  EXPECT_EQ(m3.state.mic.size(), 48000u);

  FakeAudio other;
  Measurement m9 = request(1.0, 9);
  ASSERT_EQ(runMeasurement(m9, other.pass(), other.pause()), "");
  SignalVector sweep;
  generateLogSweep(sweep, 1.0);
  finishTestSignal(sweep);
  EXPECT_EQ(other.played, sweep);
  EXPECT_EQ(m9.state.mic.size(), 48000u);  // not deconvolved
}

TEST(Pipeline, ReferenceFollowsCaptureRef) {
  FakeAudio audio;
  Measurement m = request(0.2, 2, 2);
  m.state.captureRef = true;
  ASSERT_EQ(measureOnFreshThread(m, audio), "");
  ASSERT_EQ(m.state.ref.size(), m.state.mic.size());
  for (size_t i = 0; i < m.state.mic.size(); ++i) ASSERT_EQ(m.state.ref[i], -m.state.mic[i]);

  FakeAudio mono;
  mono.dropReference = true;  // a capture device with one input channel
  Measurement n = request(0.2, 0);
  n.state.captureRef = true;
  ASSERT_EQ(runMeasurement(n, mono.pass(), mono.pause()), "");
  EXPECT_FALSE(n.state.captureRef);
  EXPECT_TRUE(n.state.ref.empty());
}

}  // namespace
}  // namespace quorvex
