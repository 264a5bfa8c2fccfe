#pragma once

// Shared by the libFuzzer targets: values from the input bytes, and the one
// way a target reports a broken promise (abort, which libFuzzer records as a
// crash together with the input).

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dsp/signal_vector.h"

namespace quorvex::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Any double: the raw bits of eight input bytes, an edge value, or an
// ordinary number of a chosen magnitude.
inline double anyDouble(FuzzedDataProvider& in) {
  static constexpr double kEdges[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      48000.0,
                                      44100.0,
                                      1e-300,
                                      5e-324,
                                      1e300,
                                      1e308,
                                      -1e308,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      2147483648.0,
                                      4294967296.0};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 1:
      return kEdges[in.ConsumeIntegralInRange<size_t>(0, sizeof kEdges / sizeof kEdges[0] - 1)];
    case 2:
      return in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
    default:
      return in.ConsumeFloatingPointInRange<double>(-1e4, 1e4);
  }
}

// Finite, moderate samples most of the time, any double now and then.
inline SignalVector signal(FuzzedDataProvider& in, size_t maxLength) {
  SignalVector v(in.ConsumeIntegralInRange<size_t>(0, maxLength));
  const bool wild = in.ConsumeBool();
  for (double& x : v) x = wild ? anyDouble(in) : in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
  return v;
}

inline bool allFinite(const SignalVector& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Same value, NaN equal to NaN: the documented bit-identical results.
inline bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

inline bool sameBits(const SignalVector& a, const SignalVector& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace quorvex::fuzz
