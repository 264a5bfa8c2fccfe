// FFT, convolution and deconvolution at the sizes a measurement uses.
#include <benchmark/benchmark.h>

#include <random>

#include "dsp/convolve.h"
#include "dsp/fft.h"
#include "noise.h"

namespace {

void BM_Fft(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const quorvex::SignalVector re = benchNoise(n, 1);
  quorvex::ComplexVector data(re.begin(), re.end());
  for (auto _ : state) {
    quorvex::fft(data, false);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetLabel(std::to_string(n) + " points");
}
BENCHMARK(BM_Fft)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A 10-second signal at 48 kHz through a 2049-tap filter.
void BM_FftConvolve10s(benchmark::State& state) {
  const quorvex::SignalVector signal = benchNoise(480000, 2);
  const quorvex::SignalVector filter = benchNoise(2049, 3);
  for (auto _ : state) {
    quorvex::SignalVector s = signal;
    quorvex::fftConvolve(s, filter);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FftConvolve10s)->Unit(benchmark::kMillisecond);

// A 10-second recording by its 10-second sweep: 2^20 bins.
void BM_FftDeconvolve10s(benchmark::State& state) {
  const quorvex::SignalVector recording = benchNoise(480000, 4);
  const quorvex::SignalVector reference = benchNoise(480000, 5);
  for (auto _ : state) {
    quorvex::SignalVector s = recording;
    quorvex::fftDeconvolve(s, reference, 1e-6);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FftDeconvolve10s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
