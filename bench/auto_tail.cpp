// The automatic tail's look at the first pass's recording as it grows: the
// whole frame deconvolved at every look (the anchor: what a look cost when
// each one started from scratch) against DecayView, which deconvolves once
// and then adds each new stretch of the tail. A 60 s sweep at 48 and 96
// kHz, a room's decay in the loop; the figure is the median time a look
// takes once the tail records (looks every 0.25 s, as the stream makes them).
//
//   build-bench/auto_tail [sweep seconds (60)]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/sweep.h"
#include "audio/capture.h"
#include "dsp/convolve.h"
#include "noise.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::printf(
      "| rate | sweep | looks timed | whole frame a look (anchor) | DecayView a look | ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (const double rate : {48000.0, 96000.0}) {
    const quorvex::SweepPlan plan = quorvex::planSweep(seconds, -6.0, 10.0, rate);
    const quorvex::SignalVector sweep = quorvex::generateSweep(plan);
    const quorvex::SweepReference ref = quorvex::prepareSweep(plan, sweep);
    // A room: a 0.4 s exponential decay of noise after the direct sound.
    quorvex::SignalVector room = benchNoise(static_cast<size_t>(0.6 * rate), 7);
    for (size_t i = 0; i < room.size(); ++i)
      room[i] *= 0.05 * std::exp(-6.9 * static_cast<double>(i) / (0.4 * rate));
    room[0] = 1.0;
    quorvex::SignalVector recording = quorvex::playbackFrame(plan, sweep);
    quorvex::fftConvolve(recording, room);
    recording.resize(plan.totalSamples());
    const quorvex::SignalVector hiss = benchNoise(recording.size(), 11);
    for (size_t i = 0; i < recording.size(); ++i) recording[i] += 1e-5 * hiss[i];

    const size_t sweepEnd = plan.leadSamples + plan.sweepSamples;
    const auto look = static_cast<size_t>(quorvex::kAutoTailLookSec * rate);
    const size_t firstLook = sweepEnd + static_cast<size_t>(0.25 * rate) + plan.marginSamples;
    std::vector<double> whole;
    std::vector<double> view;
    quorvex::DecayView decay(ref, plan.totalSamples() - sweepEnd);
    int looks = 0;
    for (size_t at = firstLook; at <= std::min(recording.size(), firstLook + 8 * look);
         at += look) {
      const quorvex::SignalVector recorded(recording.begin(),
                                           recording.begin() + static_cast<std::ptrdiff_t>(at));
      auto t0 = Clock::now();
      quorvex::SignalVector padded(recorded);
      padded.resize(plan.totalSamples(), 0.0);
      const quorvex::Deconvolved d = quorvex::deconvolve(ref, padded);
      whole.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      const quorvex::Deconvolved& v = decay.look(recorded);
      // The first look deconvolves the frame so far, as the anchor does.
      if (looks > 0) view.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (d.ir.empty() || v.ir.empty()) return 1;
      ++looks;
    }
    const double a = median(whole);
    const double b = median(view);
    std::printf("| %.0f Hz | %.0f s | %d | %.1f ms | %.2f ms | %.3f |\n", rate, seconds, looks - 1,
                a * 1e3, b * 1e3, b / a);
  }
  return 0;
}
