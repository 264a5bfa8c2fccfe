#pragma once

// What a live stream plays as its stimulus: pink noise, or one period of
// pink noise as long as the analysis's block, looped (every block then
// holds the whole spectrum, and no window leaks).

#include <cstdint>

#include "audio/live_stream.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// Pink noise at `rmsDbFS`: Paul Kellet's filter of white noise, the white
// from a xorshift generator, clipped at full scale.
class PinkNoise final : public Stimulus {
 public:
  explicit PinkNoise(double rmsDbFS, uint64_t seed = 0x9e3779b97f4a7c15ULL);
  void fill(double* out, unsigned frames) override;

 private:
  double next();
  uint64_t state_;
  double b_[7] = {0, 0, 0, 0, 0, 0, 0};
  double scale_ = 1.0;
};

// One period of `period` samples (a power of two) with a pink spectrum and
// random phases, at `rmsDbFS`, looped.
class PeriodicPink final : public Stimulus {
 public:
  PeriodicPink(double rmsDbFS, uint32_t period, uint64_t seed = 0x2545f4914f6cdd1dULL);
  void fill(double* out, unsigned frames) override;

 private:
  SignalVector period_;
  size_t at_ = 0;
};

}  // namespace quorvex
