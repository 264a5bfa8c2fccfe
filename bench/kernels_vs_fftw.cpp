// The FFTs and the deconvolution against FFTW (one thread, ESTIMATE and
// MEASURE plans) timed in the same run: each row prints our time, the
// anchor's and their ratio. Batches of the two alternate so that clock
// changes and neighbours on the machine hit both alike; each figure is a
// median. Then the real-input transform's error against a long-double DFT
// and against FFTW.
//
// Built only with QUORVEX_BENCH, where FFTW is found through pkg-config; the
// module and its tests never link it.

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "analysis/sweep.h"
#include "dsp/convolve.h"
#include "dsp/fft.h"
#include "dsp/real_fft.h"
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
  std::printf("| %s | %s | %.4f | %.4f | %.2f |\n", what, anchor, p.ours * 1e3, p.anchor * 1e3,
              p.ours / p.anchor);
  std::fflush(stdout);
}

// One FFTW forward and one backward transform, in place, of n points. FFTW
// leaves the 1/n out, so the data is refilled before each call, outside the
// clock, instead of being scaled back.
struct FftwRoundTrip {
  FftwRoundTrip(const quorvex::ComplexVector& x, unsigned flags)
      : input_(x), data_(fftw_alloc_complex(x.size())) {
    const int n = static_cast<int>(x.size());
    // MEASURE planning overwrites the buffer; fill() restores it.
    forward_ = fftw_plan_dft_1d(n, data_, data_, FFTW_FORWARD, flags);
    backward_ = fftw_plan_dft_1d(n, data_, data_, FFTW_BACKWARD, flags);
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

// FFTW's r2c then c2r of n real points, out of place as ours is. c2r
// destroys its input, so the forward runs first in every call.
struct FftwRealRoundTrip {
  FftwRealRoundTrip(const quorvex::SignalVector& x, unsigned flags)
      : input_(x), real_(fftw_alloc_real(x.size())), bins_(fftw_alloc_complex(x.size() / 2 + 1)) {
    const int n = static_cast<int>(x.size());
    forward_ = fftw_plan_dft_r2c_1d(n, real_, bins_, flags);
    backward_ = fftw_plan_dft_c2r_1d(n, bins_, real_, flags);
  }
  ~FftwRealRoundTrip() {
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(real_);
    fftw_free(bins_);
  }
  void fill() { std::memcpy(real_, input_.data(), input_.size() * sizeof(double)); }
  void run() {
    fftw_execute(forward_);
    fftw_execute(backward_);
  }
  void forward() { fftw_execute(forward_); }
  std::complex<long double> bin(size_t k) const { return {bins_[k][0], bins_[k][1]}; }
  FftwRealRoundTrip(const FftwRealRoundTrip&) = delete;
  FftwRealRoundTrip& operator=(const FftwRealRoundTrip&) = delete;

 private:
  quorvex::SignalVector input_;
  double* real_;
  fftw_complex* bins_;
  fftw_plan forward_;
  fftw_plan backward_;
};

const char* planName(unsigned flags) { return flags == FFTW_MEASURE ? "MEASURE" : "ESTIMATE"; }

// The norm of the error of `bins` against `truth`, relative to the truth's
// norm, in units of 1e-15 log2 n.
double relativeError(const quorvex::ComplexVector& bins,
                     const std::vector<std::complex<long double>>& truth, uint32_t n) {
  long double err = 0.0L, norm = 0.0L;
  for (size_t k = 0; k < bins.size(); ++k) {
    const std::complex<long double> d =
        std::complex<long double>(bins[k].real(), bins[k].imag()) - truth[k];
    err += std::norm(d);
    norm += std::norm(truth[k]);
  }
  return static_cast<double>(std::sqrt(err / norm)) / (1e-15 * std::log2(n));
}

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
    for (unsigned flags : {FFTW_ESTIMATE, FFTW_MEASURE}) {
      // The round trip gives the input back, so our data needs no refill.
      quorvex::ComplexVector data = complexNoise(n);
      FftwRoundTrip anchor(data, flags);
      const Pair p = timePair(
          [&] {
            quorvex::fft(data, false);
            quorvex::fft(data, true);
          },
          [] {}, [&] { anchor.run(); }, [&] { anchor.fill(); }, rounds);
      char what[64];
      std::snprintf(what, sizeof what, "fft forward + inverse, %zu points", n);
      char anchorName[96];
      std::snprintf(anchorName, sizeof anchorName, "FFTW forward + backward %s, %zu",
                    planName(flags), n);
      row(what, anchorName, p);
    }
  }

  for (size_t n : {size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    for (unsigned flags : {FFTW_ESTIMATE, FFTW_MEASURE}) {
      const quorvex::SignalVector x = benchNoise(n, 6);
      quorvex::ComplexVector bins(n / 2 + 1);
      quorvex::SignalVector back(n);
      FftwRealRoundTrip anchor(x, flags);
      const uint32_t size = static_cast<uint32_t>(n);
      const Pair p = timePair(
          [&] {
            quorvex::realFft(x.data(), size, bins.data());
            quorvex::inverseRealFft(bins.data(), size, back.data());
          },
          [] {}, [&] { anchor.run(); }, [&] { anchor.fill(); }, rounds);
      char what[64];
      std::snprintf(what, sizeof what, "realFft + inverseRealFft, %zu points", n);
      char anchorName[96];
      std::snprintf(anchorName, sizeof anchorName, "FFTW r2c + c2r %s, %zu", planName(flags), n);
      row(what, anchorName, p);
    }
  }

  {
    // A 10-second recording by its 10-second sweep at 48 kHz: 2^20 bins.
    const quorvex::SignalVector recording = benchNoise(480000, 4);
    const quorvex::SignalVector reference = benchNoise(480000, 5);
    quorvex::SignalVector s;
    FftwRoundTrip anchor(complexNoise(size_t{1} << 20), FFTW_ESTIMATE);
    const Pair p =
        timePair([&] { quorvex::fftDeconvolve(s, reference, 1e-6); }, [&] { s = recording; },
                 [&] { anchor.run(); }, [&] { anchor.fill(); }, rounds);
    row("fftDeconvolve, 480000 by 480000 samples", "FFTW forward + backward ESTIMATE, 1048576", p);
  }

  {
    // measure()'s deconvolution of a 10 s pass (the sweep's P = 2^20 points)
    // against one FFTW r2c + c2r of that size.
    const quorvex::SweepPlan plan = quorvex::planSweep(10.0, -6.0, 1.0, 48000.0);
    const quorvex::SweepReference ref = quorvex::prepareSweep(plan, quorvex::generateSweep(plan));
    quorvex::SignalVector recording = quorvex::playbackFrame(plan, quorvex::generateSweep(plan));
    const quorvex::SignalVector hiss = benchNoise(recording.size(), 9);
    for (size_t i = 0; i < recording.size(); ++i)
      recording[i] = 0.5 * recording[i] + 1e-5 * hiss[i];
    FftwRealRoundTrip anchor(benchNoise(ref.size, 10), FFTW_MEASURE);
    char anchorName[96];
    std::snprintf(anchorName, sizeof anchorName, "FFTW r2c + c2r MEASURE, %u", ref.size);
    row("measure()'s deconvolution of a 10 s pass", anchorName,
        timePair([&] { quorvex::deconvolve(ref, recording); }, [] {}, [&] { anchor.run(); },
                 [&] { anchor.fill(); }, rounds));
    row("measure()'s analysis of a 10 s pass (deconvolution, peaks, bands, noise)", anchorName,
        timePair([&] { quorvex::analyzePass(ref, recording); }, [] {}, [&] { anchor.run(); },
                 [&] { anchor.fill(); }, rounds));
  }

  // Accuracy: the error's norm relative to the spectrum's, in units of
  // 1e-15 log2 n (the target is at most 1).
  std::printf("\n| transform | truth | error / (1e-15 log2 n) |\n|---|---|---:|\n");
  {
    const uint32_t n = 4096;
    const quorvex::SignalVector x = benchNoise(n, 7);
    std::vector<std::complex<long double>> truth(n / 2 + 1);
    for (uint32_t k = 0; k <= n / 2; ++k) {
      std::complex<long double> sum = 0.0L;
      for (uint32_t t = 0; t < n; ++t) {
        // The angle reduced exactly in integers before the long-double sine.
        const uint64_t j = (static_cast<uint64_t>(k) * t) % n;
        const long double a = -2.0L * 3.141592653589793238462643383279502884L * j / n;
        sum += static_cast<long double>(x[t]) * std::complex<long double>(std::cos(a), std::sin(a));
      }
      truth[k] = sum;
    }
    quorvex::ComplexVector bins(n / 2 + 1);
    quorvex::realFft(x.data(), n, bins.data());
    std::printf("| realFft, 4096 points | long-double DFT | %.3f |\n",
                relativeError(bins, truth, n));
  }
  {
    const uint32_t n = 1u << 20;
    const quorvex::SignalVector x = benchNoise(n, 8);
    FftwRealRoundTrip anchor(x, FFTW_MEASURE);
    anchor.fill();
    anchor.forward();
    std::vector<std::complex<long double>> truth(n / 2 + 1);
    for (uint32_t k = 0; k <= n / 2; ++k) truth[k] = anchor.bin(k);
    quorvex::ComplexVector bins(n / 2 + 1);
    quorvex::realFft(x.data(), n, bins.data());
    std::printf("| realFft, 1048576 points | FFTW r2c | %.3f |\n", relativeError(bins, truth, n));
  }
  return 0;
}
