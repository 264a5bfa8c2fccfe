// libFuzzer target: the measurement pipeline with a fuzzed FIR filter,
// signal type, pass count and duration, and an audio path replaced by one
// that records input-derived samples or fails. Durations are at most 50 ms,
// or ones the checks refuse before any signal is made.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fuzz_common.h"
#include "startsweep/pipeline.h"

namespace {

using namespace quorvex;
using fuzz::require;

uint32_t nextPowerOf2(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return static_cast<uint32_t>(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr double kRefused[] = {0.0,
                                        -0.0,
                                        -1.0,
                                        89478.49,
                                        1e6,
                                        1e308,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        1e-9};
  MeasurementRequest m;
  m.durationSec = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 0.05)
                                   : kRefused[in.ConsumeIntegralInRange<size_t>(0, 9)];
  const int32_t code =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 6) : in.ConsumeIntegral<int32_t>();
  m.signal = signalTypeFromCode(code);
  m.averages = in.ConsumeIntegralInRange<int32_t>(-2, 3);
  m.captureRef = in.ConsumeBool();
  if (in.ConsumeBool()) m.filter = fuzz::signal(in, in.ConsumeBool() ? 64 : 4000);
  const int failAt = in.ConsumeIntegralInRange<int>(0, 4);  // pass that fails; 0 for none
  const double level = fuzz::anyDouble(in);

  int passes = 0;
  const DuplexPass pass = [&](DuplexState& s, uint32_t, uint32_t) {
    if (++passes == failAt) throw std::runtime_error(kHardwareError);
    require(s.mic.size() == s.length && s.position == 0 && !s.finished, "pass state");
    require(!s.captureRef || s.ref.size() == s.length, "reference buffer");
    for (uint32_t i = 0; i < s.length; ++i) {
      s.mic[i] = level * s.testSignal[i];
      if (s.captureRef) s.ref[i] = s.testSignal[i];
    }
    s.position = s.length;
    s.finished = true;
  };
  MeasurementResult r;
  std::string error;
  try {
    r = runMeasurement(m, pass, [](std::chrono::milliseconds) { return true; });
  } catch (const std::runtime_error& e) {
    error = e.what();
  }

  if (!(m.durationSec > 0.0)) {
    require(error == (std::isnan(m.durationSec) ? kSignalEmpty : kDurationNotPositive),
            "duration check");
    return 0;
  }
  if (m.durationSec * 48000.0 >= 4294967296.0) {
    require(error == kDurationTooLong, "length check");
    return 0;
  }
  const auto n = static_cast<uint64_t>(m.durationSec * 48000.0);
  if (n == 0) {
    require(error == kSignalEmpty, "empty signal");
    return 0;
  }
  if (!m.filter.empty() && !fuzz::allFinite(m.filter)) {
    require(error == kFilterNotFinite && passes == 0, "filter check");
    return 0;
  }
  if (!m.filter.empty() &&
      std::all_of(m.filter.begin(), m.filter.end(), [](double x) { return x == 0.0; })) {
    require(error == kFilterSilent && passes == 0, "silent filter check");
    return 0;
  }
  const int expectedPasses = std::max(1, m.averages);
  if (failAt >= 1 && failAt <= expectedPasses) {
    require(error == kHardwareError && passes == failAt, "failed pass");
    return 0;
  }
  require(error.empty(), "measurement error");
  require(passes == expectedPasses, "pass count");
  const uint64_t taps = m.filter.size();

  const uint64_t played = taps > 0 ? n + taps - 1 : n;
  const uint64_t delay = taps > 0 ? (taps - 1) / 2 : 0;
  const uint64_t trimmed = delay > 0 && played > delay ? played - delay : played;
  const uint64_t expected =
      m.signal == SignalType::Sweep ? nextPowerOf2(2 * std::max(trimmed, n)) : trimmed;
  require(r.mic.size() == expected, "recording length");
  require(!r.hasRef || r.ref.size() == expected, "reference length");
  require(r.sweepLen == n && r.firDelay == delay && r.warned == (delay > n / 2), "result fields");
  if (m.signal == SignalType::Sweep) require(fuzz::allFinite(r.mic), "non-finite impulse response");
  return 0;
}
