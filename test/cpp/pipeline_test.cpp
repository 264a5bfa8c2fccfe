#include "startsweep/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "startsweep/signals.h"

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
    return [this](DuplexState& s, uint32_t, uint32_t) {
      ++passes;
      if (passes == failOnPass) throw std::runtime_error(kHardwareError);
      if (dropReference) s.captureRef = false;
      played = s.testSignal;
      for (uint32_t i = 0; i < s.length; ++i) {
        const double x = i >= latency ? s.testSignal[i - latency] * passes : 0.0;
        s.mic[i] = x;
        if (s.captureRef) s.ref[i] = -x;
      }
      s.position = s.length;
      s.finished = true;
    };
  }
  Pause pause() {
    return [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      return true;
    };
  }
};

MeasurementRequest request(double durationSec, int32_t signalType, int32_t averages = 1) {
  MeasurementRequest r;
  r.durationSec = durationSec;
  r.signal = signalTypeFromCode(signalType);
  r.averages = averages;
  r.averagesGiven = averages;
  return r;
}

MeasurementResult measure(const MeasurementRequest& r, FakeAudio& audio) {
  return runMeasurement(r, audio.pass(), audio.pause());
}

// The error text runMeasurement throws, empty when it succeeds.
std::string failure(const MeasurementRequest& r, FakeAudio& audio) {
  try {
    measure(r, audio);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Runs on a thread that has never drawn, so noise signals are reproducible.
MeasurementResult measureOnFreshThread(const MeasurementRequest& r, FakeAudio& audio) {
  MeasurementResult result;
  std::thread([&] { result = measure(r, audio); }).join();
  return result;
}

double peak(const SignalVector& v) {
  double p = 0.0;
  for (double x : v) p = std::max(p, std::fabs(x));
  return p;
}

TEST(Pipeline, RejectsBadRequestsBeforeTouchingTheDevice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> durations[] = {{0.0, kDurationNotPositive},
                                                      {-1.0, kDurationNotPositive},
                                                      {nan, kSignalEmpty},
                                                      {0.00001, kSignalEmpty},
                                                      {1e6, kDurationTooLong},
                                                      {inf, kDurationTooLong},
                                                      {4294967296.0 / 48000.0, kDurationTooLong}};
  for (const auto& [duration, text] : durations) {
    for (int32_t code : {0, 2, 5}) {
      FakeAudio audio;
      EXPECT_EQ(failure(request(duration, code), audio), text) << duration;
      EXPECT_EQ(audio.passes, 0);
    }
  }

  // Refused before anything is generated or played: what would otherwise
  // play silence, run for good, or fail only after every pass.
  struct Case {
    double durationSec;
    int32_t code;
    int32_t averages;
    SignalVector filter;
    const char* text;
  };
  const Case cases[] = {
      {1.0, 0, 1001, {}, kTooManyAverages},
      {1.0, 0, 1000000000, {}, kTooManyAverages},
      {1.0, 2, 2, {0.5, nan, 0.5}, kFilterNotFinite},
      {1.0, 2, 2, {inf}, kFilterNotFinite},
      {1.0, 0, 1, {0.0, -inf}, kFilterNotFinite},
      {1.0, 0, 1, {0.0, 0.0, -0.0}, kFilterSilent},
      {22370.0, 0, 1, {}, "nextPowerOf2: overflow"},                // the deconvolution
      {44739.25, 2, 1, {0.0, 1.0, 0.0}, "nextPowerOf2: overflow"},  // the convolution
  };
  for (const Case& c : cases) {
    FakeAudio audio;
    MeasurementRequest r = request(c.durationSec, c.code, c.averages);
    r.filter = c.filter;
    EXPECT_EQ(failure(r, audio), c.text) << c.durationSec << " " << c.averages;
    EXPECT_EQ(audio.passes, 0);
  }

  // the bounds themselves are fine
  FakeAudio audio;
  EXPECT_EQ(failure(request(0.01, 2, 1000), audio), "");
  EXPECT_EQ(audio.passes, 1000);
}

TEST(Pipeline, StopsWhenCancelled) {
  // a pass cut short
  FakeAudio audio;
  DuplexPass cut = [&](DuplexState& s, uint32_t outId, uint32_t inId) {
    audio.pass()(s, outId, inId);
    if (audio.passes == 2) s.finished = false;
  };
  EXPECT_THROW(runMeasurement(request(0.1, 2, 5), cut, audio.pause()), Cancelled);
  EXPECT_EQ(audio.passes, 2);

  // a pause cut short: no further pass
  FakeAudio paused;
  EXPECT_THROW(runMeasurement(request(0.1, 2, 5), paused.pass(),
                              [](std::chrono::milliseconds) { return false; }),
               Cancelled);
  EXPECT_EQ(paused.passes, 1);
}

TEST(Pipeline, SweepWithoutFilterGivesTheImpulseResponse) {
  FakeAudio audio;
  audio.latency = 100;
  const MeasurementResult m = measure(request(5.0, 0), audio);
  EXPECT_EQ(m.mic.size(), 524288u);
  EXPECT_EQ(m.sweepLen, 240000u);
  EXPECT_EQ(m.firDelay, 0u);
  EXPECT_FALSE(m.warned);
  EXPECT_FALSE(m.hasRef);
  EXPECT_NEAR(peak(audio.played), 0.707, 1e-3);  // played as generated
  const auto at = std::max_element(m.mic.begin(), m.mic.end()) - m.mic.begin();
  EXPECT_EQ(at, 100);
  // about the share of bins the sweep covers (10 Hz to 21.6 kHz of 24 kHz)
  EXPECT_NEAR(m.mic[100], 0.9, 0.02);
}

TEST(Pipeline, AveragesPassesWithPausesBetweenThem) {
  const std::tuple<int32_t, int, size_t> cases[] = {{0, 1, 0}, {-3, 1, 0}, {1, 1, 0}, {3, 3, 2}};
  for (const auto& [averages, passes, pauses] : cases) {
    FakeAudio audio;
    const MeasurementResult m = measureOnFreshThread(request(0.1, 2, averages), audio);
    EXPECT_EQ(audio.passes, passes);
    ASSERT_EQ(audio.pauses.size(), pauses);
    for (auto d : audio.pauses) EXPECT_EQ(d, std::chrono::milliseconds(800));
    // pass p records p * signal, so the mean is (passes + 1) / 2 * signal
    const double factor = (passes + 1) / 2.0;
    ASSERT_EQ(m.mic.size(), audio.played.size());
    for (size_t i = 0; i < m.mic.size(); ++i) ASSERT_DOUBLE_EQ(m.mic[i], factor * audio.played[i]);
  }
}

TEST(Pipeline, FailingPassRejectsWithTheHardwareText) {
  FakeAudio audio;
  audio.failOnPass = 2;
  EXPECT_EQ(failure(request(0.1, 0, 3), audio), kHardwareError);
  EXPECT_EQ(audio.passes, 2);
}

TEST(Pipeline, FilterDelayIsTrimmedAndRecordingsLineUp) {
  // A pure delay of 1024 samples as a 2049-tap filter: after trimming, the
  // recording must equal an unfiltered one up to the 0.5-peak scaling.
  SignalVector filter(2049, 0.0);
  filter[1024] = 1.0;
  FakeAudio filtered, plain;
  filtered.latency = plain.latency = 37;
  MeasurementRequest ra = request(2.0, 1);
  ra.filter = filter;
  const MeasurementResult a = measureOnFreshThread(ra, filtered);
  const MeasurementResult b = measureOnFreshThread(request(2.0, 1), plain);
  EXPECT_EQ(a.firDelay, 1024u);
  EXPECT_EQ(a.sweepLen, 96000u);
  EXPECT_FALSE(a.warned);
  EXPECT_EQ(a.mic.size(), 96000u + 2048u - 1024u);
  EXPECT_EQ(b.mic.size(), 96000u);
  EXPECT_NEAR(peak(filtered.played), 0.5, 1e-12);
  // filtered playback is the raw pink noise normalised without fades, the plain one is finished
  SignalVector raw;
  std::thread([&] { generatePinkNoise(raw, 2.0); }).join();
  const double scale = 0.5 / peak(raw);
  for (size_t i = 0; i + 37 < 96000; ++i) {
    ASSERT_NEAR(a.mic[i + 37], raw[i] * scale, 1e-9) << i;
  }
}

TEST(Pipeline, SweepWithFilterKeepsThePowerOfTwoLength) {
  FakeAudio audio;
  MeasurementRequest r = request(5.0, 0);
  r.filter.assign(2049, 0.0);
  r.filter[1024] = 1.0;
  const MeasurementResult m = measure(r, audio);
  EXPECT_EQ(m.mic.size(), 524288u);
  EXPECT_EQ(m.firDelay, 1024u);
  EXPECT_NEAR(peak(audio.played), 0.5, 1e-12);
}

TEST(Pipeline, WarnsWhenTheFilterIsLongComparedWithTheSignal) {
  for (const auto& [samples, warned] : {std::pair<double, bool>{2047, true}, {2048, false}}) {
    FakeAudio audio;
    MeasurementRequest r = request((samples + 0.5) / 48000.0, 2);
    r.filter.assign(2049, 0.001);
    const MeasurementResult m = measure(r, audio);
    EXPECT_EQ(m.sweepLen, static_cast<uint32_t>(samples));
    EXPECT_EQ(m.warned, warned) << samples;
  }
}

TEST(Pipeline, OneTapFilterOnlyNormalises) {
  FakeAudio audio;
  MeasurementRequest r = request(0.5, 0);
  r.filter = {1.0};
  const MeasurementResult m = measure(r, audio);
  EXPECT_EQ(m.firDelay, 0u);
  EXPECT_FALSE(m.warned);
  EXPECT_NEAR(peak(audio.played), 0.5, 1e-12);
  EXPECT_EQ(m.mic.size(), 65536u);
}

TEST(Pipeline, FinishingStepsPerCode) {
  // Code 3 is finished twice (generator and pipeline), code 9 is the sweep finished once.
  FakeAudio band;
  const MeasurementResult m3 = measureOnFreshThread(request(1.0, 3), band);
  SignalVector expected;
  std::thread([&] {
    generateBandNoise(expected, 1.0, 30.0, 80.0);
    finishTestSignal(expected);
  }).join();
  EXPECT_EQ(band.played, expected);
  EXPECT_EQ(m3.mic.size(), 48000u);

  FakeAudio other;
  const MeasurementResult m9 = measure(request(1.0, 9), other);
  SignalVector sweep;
  generateLogSweep(sweep, 1.0);
  finishTestSignal(sweep);
  EXPECT_EQ(other.played, sweep);
  EXPECT_EQ(m9.mic.size(), 48000u);  // not deconvolved
}

TEST(Pipeline, ReferenceFollowsCaptureRef) {
  FakeAudio audio;
  MeasurementRequest r = request(0.2, 2, 2);
  r.captureRef = true;
  const MeasurementResult m = measureOnFreshThread(r, audio);
  ASSERT_TRUE(m.hasRef);
  ASSERT_EQ(m.ref.size(), m.mic.size());
  for (size_t i = 0; i < m.mic.size(); ++i) ASSERT_EQ(m.ref[i], -m.mic[i]);

  FakeAudio mono;
  mono.dropReference = true;  // a capture device with one input channel
  MeasurementRequest n = request(0.2, 0);
  n.captureRef = true;
  const MeasurementResult one = measure(n, mono);
  EXPECT_FALSE(one.hasRef);
}

}  // namespace
}  // namespace quorvex
