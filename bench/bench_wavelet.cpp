// Wavelet level map at 48 kHz: the literal per-term evaluation against the
// transform on one thread and on every core, for 1 s and 10 s of noise.
// After the table it prints the figures side by side with the speed-ups.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wavelet/transform.h"

namespace {

constexpr double kFs = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

// Columns of the literal run: 0.05 s worth of instants, taken from the middle
// of a 1 s signal so that every window is whole, as in a 1 s map.
constexpr int64_t kLiteralColumns = 160;
constexpr int64_t kColumnsPerSecond = 3200;

quorvex::SignalVector noise(size_t length) {
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> dist(0.0, 0.3);
  quorvex::SignalVector x(length);
  for (double& v : x) v = dist(rng);
  return x;
}

unsigned allCores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Magnitudes of columns [first, first + count) with exp, cos and sin evaluated
// per term, the way the formula reads.
double literalColumns(const quorvex::SignalVector& x, int64_t first, int64_t count) {
  const auto length = static_cast<int64_t>(x.size());
  const double r = std::min(0.45 * kFs, 20000.0) / 40.0;
  double sum = 0.0;
  for (int i = 0; i < 80; ++i) {
    const double omega = kTwoPi * (40.0 * std::pow(r, i / 79.0));
    const double sigma = 6.0 / omega;
    const auto bigK = static_cast<int64_t>(static_cast<int32_t>((sigma * 4.0) * kFs));
    for (int64_t j = first; j < first + count; ++j) {
      double c = 0.0;
      double s = 0.0;
      for (int64_t k = -bigK; k <= bigK; ++k) {
        const int64_t n = 15 * j + k;
        if (n < 0 || n >= length) continue;
        const double tau = static_cast<double>(k) / kFs;
        const double a = tau / sigma;
        const double w = std::exp(a * (-0.5) * a) * x[n];
        c += std::cos(omega * tau) * w;
        s += std::sin(omega * tau) * w;
      }
      sum += 20.0 * std::log10(std::sqrt(s * s + c * c) + 1e-12);
    }
  }
  return sum;
}

void BM_LiteralPerTerm(benchmark::State& state) {
  const quorvex::SignalVector x = noise(static_cast<size_t>(kFs));
  const int64_t first = (kColumnsPerSecond - kLiteralColumns) / 2;
  for (auto _ : state) benchmark::DoNotOptimize(literalColumns(x, first, kLiteralColumns));
  // Inverted rate: seconds per 1 s of signal, i.e. the time per iteration
  // scaled from 160 to 3200 columns.
  state.counters["s_per_1s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLiteralColumns / kColumnsPerSecond,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("160 columns, scaled to 1 s");
}

// Arguments: signal length in seconds, thread count (0 = every core).
void BM_Transform(benchmark::State& state) {
  const auto seconds = state.range(0);
  const auto threads = static_cast<unsigned>(state.range(1));
  const quorvex::SignalVector x = noise(static_cast<size_t>(seconds * static_cast<int64_t>(kFs)));
  for (auto _ : state) {
    quorvex::WaveletMap map = quorvex::waveletTransform(x, kFs, threads);
    benchmark::DoNotOptimize(map.z.data());
  }
  state.SetLabel(
      std::to_string(seconds) + " s, " +
      (threads == 0 ? std::to_string(allCores()) + " threads" : std::string("1 thread")));
}

BENCHMARK(BM_LiteralPerTerm)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Transform)
    ->Name("BM_Transform/1thread")
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Transform)
    ->Name("BM_Transform/allThreads")
    ->Args({1, 0})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Console output as usual, and the wall time per iteration of each run kept
// for the summary (the literal run keeps its 1 s estimate).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const auto counter = run.counters.find("s_per_1s");
      seconds[run.benchmark_name()] =
          counter != run.counters.end()
              ? counter->second.value
              : run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
};

double find(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nan("") : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double literal = find(reporter.seconds, "BM_LiteralPerTerm/iterations:1");
  const double one1 = find(reporter.seconds, "BM_Transform/1thread/1/1/real_time");
  const double one10 = find(reporter.seconds, "BM_Transform/1thread/10/1/real_time");
  const double all1 = find(reporter.seconds, "BM_Transform/allThreads/1/0/real_time");
  const double all10 = find(reporter.seconds, "BM_Transform/allThreads/10/0/real_time");
  std::printf("\n48 kHz noise, wall time per map (ms)\n");
  std::printf("  %-28s %10s %10s\n", "", "1 s", "10 s");
  std::printf("  %-28s %10.1f %10s\n", "literal per term (estimate)", literal * 1e3, "-");
  std::printf("  %-28s %10.1f %10.1f\n", "transform, 1 thread", one1 * 1e3, one10 * 1e3);
  std::printf("  %-28s %10.1f %10.1f\n",
              ("transform, " + std::to_string(allCores()) + " threads").c_str(), all1 * 1e3,
              all10 * 1e3);
  std::printf("speed-up over literal: %.0fx on 1 thread, %.0fx on all threads\n", literal / one1,
              literal / all1);
  std::printf(
      "thread scaling: %.1fx at 1 s, %.1fx at 10 s; 10 s / 1 s: %.1fx (1 thread), %.1fx (all)\n",
      one1 / all1, one10 / all10, one10 / one1, all10 / all1);
  return 0;
}
