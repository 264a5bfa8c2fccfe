#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/signal_vector.h"
#include "measure/duplex.h"

namespace quorvex {

// One measurement pass as a stream job: plays `playback` on every output
// channel of the stream and records one input channel for exactly as many
// frames, counting the buffers the library flags. It owns everything the
// audio thread touches; read the recording only after the stream ended.
class CaptureJob final : public StreamJob {
 public:
  // inputChannel is 1-based; the stream opens that many input channels, and
  // a stereo pair at least.
  CaptureJob(SignalVector playback, uint32_t inputChannel);

  void chooseChannels(const AudioDevice& output, const AudioDevice& input, unsigned& outChannels,
                      unsigned& inChannels) override;
  int process(double* out, const double* in, unsigned frames, unsigned status) override;
  bool complete() const override;
  // Normal scheduling: the library's notice of real-time scheduling would go
  // to the terminal, and this pass reports what it hears in its warnings.
  bool realtime() const override { return false; }

  const SignalVector& recording() const { return recording_; }
  uint32_t underflows() const { return underflows_.load(); }
  // Frames handed over up to the end of the last buffer flagged for an
  // output underrun: the gap it reports lies before them.
  uint32_t underflowEnd() const { return underflowEnd_.load(); }
  uint32_t overflows() const { return overflows_.load(); }
  // Frames played so far, safe to read while the stream runs.
  uint32_t position() const { return position_.load(std::memory_order_relaxed); }
  uint32_t length() const { return static_cast<uint32_t>(playback_.size()); }
  // Per opened input channel, from channel 1: whether it recorded anything
  // but zeros. Read after the stream ended.
  std::vector<bool> heard() const;
  // Whether the input device had fewer channels than asked for.
  bool channelMissing() const { return channelMissing_.load(); }

 private:
  SignalVector playback_;
  SignalVector recording_;
  uint32_t inputChannel_;
  unsigned outChannels_ = 1;
  unsigned inChannels_ = 1;
  std::vector<char> heard_;  // one a channel opened; sized before the stream starts
  std::atomic<uint32_t> position_{0};
  std::atomic<uint32_t> underflows_{0};
  std::atomic<uint32_t> underflowEnd_{0};
  std::atomic<uint32_t> overflows_{0};
  std::atomic<bool> channelMissing_{false};
};

}  // namespace quorvex
