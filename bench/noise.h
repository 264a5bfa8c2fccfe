#pragma once

// Uniform noise in [-1, 1) from a fixed seed: the benchmarks' input.

#include <cstddef>
#include <random>

#include "dsp/signal_vector.h"

inline quorvex::SignalVector benchNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  quorvex::SignalVector v(n);
  for (double& x : v) x = dist(rng);
  return v;
}
