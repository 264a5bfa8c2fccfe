#pragma once

namespace quorvex {

// measure()'s option limits: the one table that validateRequest and
// planSweep check and that the binding hands to JavaScript (measure.limits(),
// read by lib/measure.js and the command line tool). `kind` opens what a
// value must be: "<kind> from <min> to <max>".
struct OptionLimit {
  const char* name;
  double min;
  double max;
  bool integer;
  const char* kind;
};
inline constexpr OptionLimit kMeasureLimits[] = {
    {"durationSec", 0.5, 60.0, false, "a number of seconds"},
    {"passes", 1.0, 32.0, true, "an integer"},
    {"level", -80.0, 0.0, false, "a peak level in dBFS"},
    {"tailSec", 0.1, 10.0, false, "a number of seconds"},
    {"retries", 0.0, 32.0, true, "an integer"},
    // inputChannel, referenceChannel and each of outputChannels, from 1
    {"channel", 1.0, 64.0, true, "an integer"},
};
// Throws std::invalid_argument "<option> must be <kind> from <min> to <max>,
// not <value>" when `value` is outside the limit `name` (or not an integer
// where one is asked for); `option` names the option in the text.
void checkLimit(const char* name, double value, const char* option = nullptr);

}  // namespace quorvex
