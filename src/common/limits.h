#pragma once

#include <cstddef>

namespace quorvex {

// The limits of every numeric option of the package's API, in one table:
// the C++ checks (checkLimit) and, through the binding (limits()), the
// JavaScript checks and their texts come from it. `kind` opens what a value
// must be: "<option> must be <kind> from <min> to <max>, not <value>"; an
// entry with `choices` takes only those values ("... must be 44100, 48000,
// 88200 or 96000, not <value>").
struct OptionLimit {
  const char* name;
  double min;
  double max;
  bool integer;
  const char* kind;
  const double* choices = nullptr;
  size_t choiceCount = 0;
};

inline constexpr double kSampleRates[] = {44100.0, 48000.0, 88200.0, 96000.0};

inline constexpr OptionLimit kLimits[] = {
    // measure()
    {"durationSec", 0.5, 60.0, false, "a number of seconds"},
    {"passes", 1.0, 32.0, true, "an integer"},
    {"level", -80.0, 0.0, false, "a peak level in dBFS"},
    {"tailSec", 0.1, 10.0, false, "a number of seconds"},
    {"retries", 0.0, 32.0, true, "an integer"},
    // inputChannel, referenceChannel and each of outputChannels, from 1
    {"channel", 1.0, 64.0, true, "an integer"},
    {"sampleRate", 44100.0, 96000.0, true, "a sample rate", kSampleRates, 4},
    // the FIR measure() plays the sweep through
    {"filterTaps", 1.0, 262144.0, true, "an integer"},
    // an impulse response given to roomAcoustics() or a design: 174 s at 48 kHz,
    // and an analysis's memory (a few times its samples) within a machine's
    {"irSamples", 1.0, 8388608.0, true, "a number of samples"},
    // the correction design and the parametric fit
    {"taps", 64.0, 262144.0, true, "an integer"},
    {"designSampleRate", 8000.0, 384000.0, false, "a sample rate in Hz"},
    {"maxBoostDb", 0.0, 30.0, false, "a boost in dB"},
    {"maxCutDb", 0.0, 60.0, false, "a cut in dB"},
    {"smoothing", 0.0, 1.0, false, "an octave fraction (0: none)"},
    {"windowCycles", 1.0, 100.0, false, "a number of cycles"},
    {"maxFilters", 1.0, 30.0, true, "an integer"},
    {"q", 0.1, 50.0, false, "a Q"},
    {"tiltDbPerOctave", -6.0, 6.0, false, "a tilt in dB an octave"},
    {"bassDb", -20.0, 20.0, false, "a level in dB"},
    {"bassHz", 10.0, 1000.0, false, "a frequency in Hz"},
    // the command line tool
    {"positions", 1.0, 16.0, true, "an integer"},
    // streams that run until stopped
    {"framesPerSecond", 1.0, 50.0, false, "a rate in frames a second"},
};

// The entry `name` of the table; throws std::logic_error for a name it lacks.
const OptionLimit& limitOf(const char* name);

// Whether `value` is within the limit.
bool withinLimit(const OptionLimit& limit, double value);

// Throws std::invalid_argument with the table's text when `value` is outside
// the limit `name` (or not an integer where one is asked for); `option`
// names the option in the text (default: the limit's name).
void checkLimit(const char* name, double value, const char* option = nullptr);

}  // namespace quorvex
