#include "audio/stimuli.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/constants.h"
#include "dsp/real_fft.h"

namespace quorvex {
namespace {

uint64_t xorshift(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Uniform in [-1, 1).
double uniform(uint64_t& s) { return static_cast<double>(xorshift(s) >> 11) * 0x1.0p-52 - 1.0; }

}  // namespace

PinkNoise::PinkNoise(double rmsDbFS, uint64_t seed) : state_(seed | 1) {
  // The filter's own level, measured once on a stretch of its output.
  uint64_t probe = state_;
  std::swap(probe, state_);
  double sum = 0.0;
  constexpr int kProbe = 1 << 18;
  for (int i = 0; i < kProbe; ++i) {
    const double v = next();
    sum += v * v;
  }
  std::swap(probe, state_);
  std::fill(std::begin(b_), std::end(b_), 0.0);
  scale_ = std::pow(10.0, rmsDbFS / 20.0) / std::sqrt(sum / kProbe);
}

double PinkNoise::next() {
  const double white = uniform(state_);
  b_[0] = 0.99886 * b_[0] + white * 0.0555179;
  b_[1] = 0.99332 * b_[1] + white * 0.0750759;
  b_[2] = 0.96900 * b_[2] + white * 0.1538520;
  b_[3] = 0.86650 * b_[3] + white * 0.3104856;
  b_[4] = 0.55000 * b_[4] + white * 0.5329522;
  b_[5] = -0.7616 * b_[5] - white * 0.0168980;
  const double pink = b_[0] + b_[1] + b_[2] + b_[3] + b_[4] + b_[5] + b_[6] + white * 0.5362;
  b_[6] = white * 0.115926;
  return pink;
}

void PinkNoise::fill(double* out, unsigned frames) {
  for (unsigned i = 0; i < frames; ++i) out[i] = std::clamp(scale_ * next(), -1.0, 1.0);
}

PeriodicPink::PeriodicPink(double rmsDbFS, uint32_t period, uint64_t seed) : period_(period) {
  uint64_t s = seed | 1;
  ComplexVector bins(period / 2 + 1, 0.0);
  for (size_t k = 1; k < bins.size(); ++k)
    bins[k] = std::polar(1.0 / std::sqrt(static_cast<double>(k)), kPi * uniform(s));
  bins.back() = std::abs(bins.back());
  inverseRealFft(bins.data(), period, period_.data());
  double sum = 0.0;
  for (double v : period_) sum += v * v;
  const double scale = std::pow(10.0, rmsDbFS / 20.0) / std::sqrt(sum / period);
  for (double& v : period_) v = std::clamp(v * scale, -1.0, 1.0);
}

void PeriodicPink::fill(double* out, unsigned frames) {
  for (unsigned i = 0; i < frames; ++i) {
    out[i] = period_[at_];
    at_ = at_ + 1 == period_.size() ? 0 : at_ + 1;
  }
}

}  // namespace quorvex
