// The FFT and the deconvolution against FFTW (ESTIMATE plans, one thread,
// in place) timed in the same run: each row prints our time, the anchor's and
// their ratio. Batches of the two alternate so that clock changes and
// neighbours on the machine hit both alike; each figure is a median.
//
// Built only with QUORVEX_BENCH, where FFTW is found through pkg-config; the
// module and its tests never link it.

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dsp/convolve.h"
#include "dsp/fft.h"
#include "noise.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per call of each of the two bodies; `prepare` runs before every
// call, outside the clock.
struct Pair {
  double ours;
  double anchor;
};

Pair timePair(const std::function<void()>& ours, const std::function<void()>& prepareOurs,
              const std::function<void()>& anchor, const std::function<void()>& prepareAnchor,
              int rounds) {
  // Enough calls per batch that one batch lasts about 20 ms.
  const auto callsFor = [](const std::function<void()>& body,
                           const std::function<void()>& prepare) {
    prepare();
    const auto t0 = Clock::now();
    body();
    const double single = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::max(1, static_cast<int>(0.02 / std::max(single, 1e-7)));
  };
  const int callsOurs = callsFor(ours, prepareOurs);
  const int callsAnchor = callsFor(anchor, prepareAnchor);
  const auto batch = [](const std::function<void()>& body, const std::function<void()>& prepare,
                        int calls) {
    double total = 0.0;
    for (int i = 0; i < calls; ++i) {
      prepare();
      const auto t0 = Clock::now();
      body();
      total += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return total / calls;
  };
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(batch(ours, prepareOurs, callsOurs));
    b.push_back(batch(anchor, prepareAnchor, callsAnchor));
  }
  return {median(a), median(b)};
}

void row(const char* what, const char* anchor, const Pair& p) {
  std::printf("| %s | %s | %.3f | %.3f | %.2f |\n", what, anchor, p.ours * 1e3, p.anchor * 1e3,
              p.ours / p.anchor);
  std::fflush(stdout);
}

// One FFTW forward and one backward transform, in place, of n points. FFTW
// leaves the 1/n out, so the data is refilled before each call, outside the
// clock, instead of being scaled back.
struct FftwRoundTrip {
  explicit FftwRoundTrip(const quorvex::ComplexVector& x)
      : input_(x), data_(fftw_alloc_complex(x.size())) {
    const int n = static_cast<int>(x.size());
    forward_ = fftw_plan_dft_1d(n, data_, data_, FFTW_FORWARD, FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_1d(n, data_, data_, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~FftwRoundTrip() {
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(data_);
  }
  void fill() { std::memcpy(data_, input_.data(), input_.size() * sizeof(fftw_complex)); }
  void run() {
    fftw_execute(forward_);
    fftw_execute(backward_);
  }
  FftwRoundTrip(const FftwRoundTrip&) = delete;
  FftwRoundTrip& operator=(const FftwRoundTrip&) = delete;

 private:
  quorvex::ComplexVector input_;
  fftw_complex* data_;
  fftw_plan forward_;
  fftw_plan backward_;
};

quorvex::ComplexVector complexNoise(size_t n) {
  const quorvex::SignalVector re = benchNoise(n, 1), im = benchNoise(n, 2);
  quorvex::ComplexVector x(n);
  for (size_t i = 0; i < n; ++i) x[i] = {re[i], im[i]};
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("| kernel | anchor | ours ms | anchor ms | ratio |\n|---|---|---:|---:|---:|\n");

  for (size_t n : {size_t{65536}, size_t{1} << 20}) {
    // The round trip gives the input back, so our data needs no refill.
    quorvex::ComplexVector data = complexNoise(n);
    FftwRoundTrip anchor(data);
    const Pair p = timePair(
        [&] {
          quorvex::fft(data, false);
          quorvex::fft(data, true);
        },
        [] {}, [&] { anchor.run(); }, [&] { anchor.fill(); }, rounds);
    char what[64];
    std::snprintf(what, sizeof what, "fft forward + inverse, %zu points", n);
    char anchorName[64];
    std::snprintf(anchorName, sizeof anchorName, "FFTW forward + backward, %zu", n);
    row(what, anchorName, p);
  }

  {
    // A 10-second recording by its 10-second sweep at 48 kHz: 2^20 bins.
    const quorvex::SignalVector recording = benchNoise(480000, 4);
    const quorvex::SignalVector reference = benchNoise(480000, 5);
    quorvex::SignalVector s;
    FftwRoundTrip anchor(complexNoise(size_t{1} << 20));
    const Pair p =
        timePair([&] { quorvex::fftDeconvolve(s, reference, 1e-6); }, [&] { s = recording; },
                 [&] { anchor.run(); }, [&] { anchor.fill(); }, rounds);
    row("fftDeconvolve, 480000 by 480000 samples", "FFTW forward + backward, 1048576", p);
  }
  return 0;
}
