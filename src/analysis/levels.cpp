#include "analysis/levels.h"

#include <algorithm>
#include <cmath>

namespace quorvex {
namespace {

double dbOf(double amplitude) {
  return amplitude > 0.0 ? std::max(kSilenceDbFS, 20.0 * std::log10(amplitude)) : kSilenceDbFS;
}

}  // namespace

LevelMeter::LevelMeter(uint32_t channels, double sampleRate, double framesPerSecond)
    : channels_(channels),
      sampleRate_(sampleRate),
      period_(
          std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(sampleRate / framesPerSecond)))),
      next_(period_),
      peak_(channels, 0.0),
      sum_(channels, 0.0) {}

void LevelMeter::finish(uint64_t end, std::vector<LevelFrame>& out) {
  if (counted_ > 0) {
    LevelFrame f;
    f.time = static_cast<double>(end) / sampleRate_;
    const double clip = std::pow(10.0, kClipDbFS / 20.0);
    for (uint32_t c = 0; c < channels_; ++c) {
      ChannelLevel l;
      l.peakDbFS = dbOf(peak_[c]);
      l.rmsDbFS = dbOf(std::sqrt(sum_[c] / static_cast<double>(counted_)));
      l.clipped = peak_[c] >= clip;
      f.channels.push_back(l);
    }
    out.push_back(std::move(f));
  }
  std::fill(peak_.begin(), peak_.end(), 0.0);
  std::fill(sum_.begin(), sum_.end(), 0.0);
  counted_ = 0;
}

void LevelMeter::push(const double* frames, size_t count, uint64_t at,
                      std::vector<LevelFrame>& out) {
  if (at != expected_) {
    // Frames were lost: what was counted so far is a period of its own.
    finish(expected_, out);
    next_ = at + period_;
  }
  for (size_t i = 0; i < count; ++i) {
    const double* frame = frames + i * channels_;
    for (uint32_t c = 0; c < channels_; ++c) {
      peak_[c] = std::max(peak_[c], std::abs(frame[c]));
      sum_[c] += frame[c] * frame[c];
    }
    ++counted_;
    if (at + i + 1 == next_) {
      finish(next_, out);
      next_ += period_;
    }
  }
  expected_ = at + count;
}

}  // namespace quorvex
