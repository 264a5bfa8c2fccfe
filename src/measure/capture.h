#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/signal_vector.h"
#include "measure/duplex.h"

namespace quorvex {

// One measurement pass as a stream job: plays `playback` on the chosen
// output channels (silence on the others) and records one input channel, and
// a reference channel if asked, for exactly as many frames, counting the
// buffers the library flags. It owns everything the audio thread touches;
// read the recordings only after the stream ended.
class CaptureJob final : public StreamJob {
 public:
  // Channels are 1-based; the stream opens as many input channels as the
  // higher of inputChannel and referenceChannel (0: none), and a stereo pair
  // at least. Empty outputChannels: the sweep on every channel of the
  // stream, a stereo pair at most.
  CaptureJob(SignalVector playback, uint32_t inputChannel, uint32_t referenceChannel = 0,
             std::vector<uint32_t> outputChannels = {}, uint32_t sampleRate = kStreamRate);

  void chooseChannels(const AudioDevice& output, const AudioDevice& input, unsigned& outChannels,
                      unsigned& inChannels) override;
  int process(double* out, const double* in, unsigned frames, unsigned status) override;
  bool complete() const override;
  // Normal scheduling: the library's notice of real-time scheduling would go
  // to the terminal, and this pass reports what it hears in its warnings.
  bool realtime() const override { return false; }
  uint32_t sampleRate() const override { return sampleRate_; }

  const SignalVector& recording() const { return recording_; }
  const SignalVector& reference() const { return reference_; }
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
  // Whether the output device had fewer channels than outputChannels names.
  bool outputMissing() const { return outputMissing_.load(); }
  // The rates a device lists that does not list the stream's rate; empty
  // when both list it or list nothing. Read after the stream ended.
  const std::vector<uint32_t>& ratesOffered() const { return ratesOffered_; }

 private:
  SignalVector playback_;
  SignalVector recording_;
  SignalVector reference_;
  uint32_t inputChannel_;
  uint32_t referenceChannel_;
  std::vector<uint32_t> outputChannels_;
  uint32_t sampleRate_;
  std::vector<char> playing_;  // one an output channel opened: whether it plays the sweep
  std::vector<uint32_t> ratesOffered_;
  unsigned outChannels_ = 1;
  unsigned inChannels_ = 1;
  std::vector<char> heard_;  // one a channel opened; sized before the stream starts
  std::atomic<uint32_t> position_{0};
  std::atomic<uint32_t> underflows_{0};
  std::atomic<uint32_t> underflowEnd_{0};
  std::atomic<uint32_t> overflows_{0};
  std::atomic<bool> channelMissing_{false};
  std::atomic<bool> outputMissing_{false};
};

}  // namespace quorvex
