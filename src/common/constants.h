#pragma once

#include <cstdint>

namespace quorvex {

// The one rate of every measurement stream, in samples per second.
inline constexpr uint32_t kStreamRate = 48000;

// pi and 2 pi as the double constants the formulas are written with.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

}  // namespace quorvex
