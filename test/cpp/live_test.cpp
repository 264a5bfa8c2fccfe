#include "analysis/live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvex {
namespace {

// White noise as the reference; the microphone hears it `delay` samples
// later with a reflection of `echo` another `gap` samples on: a comb whose
// response is known, 1 + echo e^(-i w gap).
std::vector<LiveFrame> analyse(long delay, double echo, long gap, double seconds) {
  LiveSettings s;
  s.transfer = true;
  s.stride = 2;
  s.referenceAt = 1;
  LiveAnalyzer analyzer(s);
  const size_t n = static_cast<size_t>(seconds * s.sampleRate);
  std::vector<double> ref(n);
  uint64_t state = 88172645463325252ULL;
  for (double& v : ref) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    v = (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 0.5;
  }
  const auto at = [&](long i) {
    return i >= 0 && i < static_cast<long>(n) ? ref[static_cast<size_t>(i)] : 0.0;
  };
  std::vector<double> frames(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const long t = static_cast<long>(i);
    frames[2 * i] = at(t - delay) + echo * at(t - delay - gap);
    frames[2 * i + 1] = ref[i];
  }
  std::vector<LiveFrame> out;
  for (size_t i = 0; i < n; i += 4800)
    analyzer.push(frames.data() + 2 * i, std::min<size_t>(4800, n - i), i, out);
  return out;
}

double magnitudeAt(const LiveFrame& f, double hz) {
  size_t best = 0;
  for (size_t i = 0; i < f.freqs.size(); ++i)
    if (std::abs(std::log(f.freqs[i] / hz)) < std::abs(std::log(f.freqs[best] / hz))) best = i;
  return f.magnitudeDb[best];
}

// A strong reflection beside the direct sound (a desk, a floor) neither
// hides the delay nor moves it, either way round; the comb reads as it is.
TEST(LiveAnalyzer, FindsTheDelayBesideAStrongReflectionAndReadsTheComb) {
  for (const long delay : {300L, -300L}) {
    const std::vector<LiveFrame> frames = analyse(delay, 0.7, 60, 6.0);
    ASSERT_FALSE(frames.empty());
    const LiveFrame& last = frames.back();
    ASSERT_TRUE(last.hasTransfer) << delay;
    EXPECT_NEAR(last.delaySamples, static_cast<double>(delay), 0.5);
    // 60 samples at 48 kHz: a dip at 400 Hz (1 - 0.7), a peak at 800 Hz (1 + 0.7).
    EXPECT_NEAR(magnitudeAt(last, 400.0), 20.0 * std::log10(0.3), 0.3) << delay;
    EXPECT_NEAR(magnitudeAt(last, 800.0), 20.0 * std::log10(1.7), 0.2) << delay;
  }
}

// Noise alone on the microphone: no delay, so no transfer function, and
// the search stays as cheap as it is.
TEST(LiveAnalyzer, NoiseAloneFindsNoDelay) {
  LiveSettings s;
  s.transfer = true;
  s.stride = 2;
  s.referenceAt = 1;
  LiveAnalyzer analyzer(s);
  const size_t n = 4 * 48000;
  std::vector<double> frames(2 * n);
  uint64_t a = 1234567, b = 7654321;
  for (size_t i = 0; i < n; ++i) {
    a ^= a << 13, a ^= a >> 7, a ^= a << 17;
    b ^= b << 13, b ^= b >> 7, b ^= b << 17;
    frames[2 * i] = static_cast<double>(a >> 11) * 0x1.0p-53 - 0.5;
    frames[2 * i + 1] = static_cast<double>(b >> 11) * 0x1.0p-53 - 0.5;
  }
  std::vector<LiveFrame> out;
  analyzer.push(frames.data(), n, 0, out);
  ASSERT_FALSE(out.empty());
  for (const LiveFrame& f : out) EXPECT_FALSE(f.hasTransfer);
}

}  // namespace
}  // namespace quorvex
