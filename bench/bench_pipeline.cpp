// The measurement around the audio: a 10-second sweep generated, averaged,
// and deconvolved, with the duplex pass replaced by a copy of the signal.
#include <benchmark/benchmark.h>

#include "startsweep/pipeline.h"
#include "startsweep/signals.h"

namespace {

quorvex::DuplexPass loopback() {
  return [](quorvex::DuplexState& s, uint32_t, uint32_t) {
    for (uint32_t i = 0; i < s.length; ++i) s.mic[i] = s.testSignal[i];
    s.position = s.length;
    s.finished = true;
  };
}

void BM_GenerateSweep10s(benchmark::State& state) {
  for (auto _ : state) {
    quorvex::SignalVector v;
    quorvex::generateLogSweep(v, 10.0);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_GenerateSweep10s)->Unit(benchmark::kMillisecond);

// Generation plus post-processing; the difference to the line above is the
// averaging, trimming and deconvolution of one 10-second recording.
void BM_Sweep10sEndToEnd(benchmark::State& state) {
  const auto averages = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    quorvex::MeasurementRequest m;
    m.durationSec = 10.0;
    m.averages = averages;
    const quorvex::MeasurementResult r =
        quorvex::runMeasurement(m, loopback(), [](std::chrono::milliseconds) { return true; });
    benchmark::DoNotOptimize(r.mic.data());
  }
  state.SetLabel(std::to_string(averages) + " pass(es), no audio");
}
BENCHMARK(BM_Sweep10sEndToEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
