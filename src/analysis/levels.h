#pragma once

// An input level meter: the peak and rms of each channel over consecutive
// periods of a stream, and whether it clipped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/signal_vector.h"

namespace quorvex {

// A level at or above this is taken for clipping, as measure() takes it.
inline constexpr double kClipDbFS = -0.3;
// The level of digital silence.
inline constexpr double kSilenceDbFS = -400.0;

struct ChannelLevel {
  double peakDbFS = kSilenceDbFS;
  double rmsDbFS = kSilenceDbFS;
  bool clipped = false;
};

struct LevelFrame {
  double time = 0.0;  // seconds of the stream at the period's end
  std::vector<ChannelLevel> channels;
};

class LevelMeter {
 public:
  // `channels` interleaved channels at `sampleRate`, a frame every
  // 1 / framesPerSecond seconds.
  LevelMeter(uint32_t channels, double sampleRate, double framesPerSecond);

  // Takes `count` frames that follow the stream frame `at` (interleaved);
  // appends a LevelFrame for each period they complete. A gap in `at` (lost
  // frames) ends the period under way early.
  void push(const double* frames, size_t count, uint64_t at, std::vector<LevelFrame>& out);

 private:
  void finish(uint64_t end, std::vector<LevelFrame>& out);

  uint32_t channels_;
  double sampleRate_;
  uint64_t period_;
  uint64_t next_ = 0;  // the stream frame the period under way ends at
  uint64_t expected_ = 0;
  uint64_t counted_ = 0;
  std::vector<double> peak_;
  std::vector<double> sum_;
};

}  // namespace quorvex
