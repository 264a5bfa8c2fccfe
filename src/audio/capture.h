#pragma once

// What a measurement asks of the audio layer and what it gets back: the
// frame every pass plays, and what one pass recorded over it. The audio
// layer (audio/pass_runner.h) fills it; the analysis (analysis/measurement.h)
// reads it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/signal_vector.h"

namespace quorvex {

// An automatic tail is looked at this often while the first pass records it.
inline constexpr double kAutoTailLookSec = 0.25;

// What ALSA says when it cannot start the output and the input on one clock
// edge. Each pass is aligned on the sweep it recorded, so it costs nothing;
// it is never the reason a stream failed.
inline constexpr const char* kUnsyncedStartNote = "unable to synchronize input and output devices";

// What one pass gave back.
struct CaptureOutcome {
  SignalVector recording;  // the chosen input channel over the pass's frame
  SignalVector reference;  // the reference channel, when the request has one
  // A buffer the library flagged, in frames from the frame's start (it may
  // begin before it).
  struct Span {
    int64_t from = 0;
    int64_t to = 0;
  };
  std::vector<Span> underruns;        // output underruns that touch the frame
  uint32_t overflows = 0;             // input overruns within it
  std::vector<std::string> messages;  // the library's diagnostics during the pass
  std::vector<int64_t> messageAt;     // where each was said, when known (else empty)
  // Per input channel the stream opened, from channel 1: whether it recorded
  // anything but zeros. Empty when not known.
  std::vector<bool> heard;
  // What the audio layer knows that changes the result (a resampler in the
  // path), as warnings.
  std::vector<std::string> notes;
};
// What every pass plays: `samples`, whose first `leadSamples` are the
// silence before the sweep. `planned` passes are asked for at first, at
// most `allowed` in all.
// With `frameEnd`, the first pass's frame may end early: asked now and then
// with its recording so far, it gives the frame's length once the tail has
// recorded enough, and every pass has that length from then on; until
// then, the frame is expected to be `shortestFrame` long.
struct PassPlayback {
  std::shared_ptr<const SignalVector> samples;  // shared with the stream that plays it
  // The 1-based output channels that play (empty: the stream's every one, a
  // pair at most), and where they play frames of their own, one each, as
  // long as samples.
  std::vector<uint32_t> outputChannels;
  std::vector<std::shared_ptr<const SignalVector>> channelSamples;
  uint32_t leadSamples = 0;
  uint32_t planned = 1;
  uint32_t allowed = 1;
  std::function<std::optional<uint32_t>(const SignalVector& recorded)> frameEnd;
  uint32_t shortestFrame = 0;
};
// Plays and records pass `attempt` (from 0; the passes one after another)
// and returns what was recorded over its frame. Throws to end the
// measurement (a failed or cancelled stream).
using CapturePass = std::function<CaptureOutcome(const PassPlayback& playback, uint32_t attempt)>;

}  // namespace quorvex
