#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/stream.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// The passes of one measurement as one stream job: the same pass frame
// (`playback`, whose first `leadSamples` are silence before the sweep)
// played again and again, back to back, each frame's silent start laid
// over the end of the one before, so the silence before the first sweep is
// played once. The sweep plays on the chosen output channels (silence on
// the others); one input channel is recorded, and a reference channel if
// asked, into a ring of a few frames that the measuring thread empties
// with copyFrame as each frame is recorded. Passes are scheduled while the
// stream runs; the stream goes on recording silence after the last one
// until finish().
class PassStream final : public StreamJob {
 public:
  // Channels are 1-based; the stream opens as many input channels as the
  // higher of inputChannel and referenceChannel (0: none), and a stereo pair
  // at least. Empty outputChannels: the sweep on every channel of the
  // stream, a stereo pair at most.
  PassStream(std::shared_ptr<const SignalVector> playback, uint32_t leadSamples, uint32_t maxPasses,
             uint32_t inputChannel, uint32_t referenceChannel = 0,
             std::vector<uint32_t> outputChannels = {}, uint32_t sampleRate = kStreamRate);

  // Where a buffer flagged by the library lies in the stream.
  struct Flag {
    uint64_t at = 0;  // its first frame
    uint32_t frames = 0;
    bool underflow = false;  // output underrun; otherwise input overflow
  };
  struct Message {
    uint64_t at = 0;  // frames streamed when the library said it
    std::string text;
  };

  // Before the stream starts: each of outputChannels plays its own frame
  // (in their order, each as long as `playback`) in place of playback.
  void playEach(std::vector<std::shared_ptr<const SignalVector>> frames) {
    sources_ = std::move(frames);
  }

  // Schedules the next pass, back to back with the one before, or later
  // when the stream has already passed that point: its sweep then starts
  // `ahead` frames from where the stream is. False once maxPasses are
  // scheduled.
  bool schedule(uint64_t ahead);
  uint32_t scheduled() const { return scheduled_.load(std::memory_order_acquire); }
  // Stream frame where pass k's frame starts; k < scheduled().
  uint64_t frameStart(uint32_t k) const { return starts_[k]; }
  uint32_t frameLength() const { return frameLength_.load(std::memory_order_acquire); }
  // Shortens every pass's frame to `length` (from the playback's own), for a
  // tail that is known only once the first pass has recorded enough of it;
  // before a second pass is scheduled.
  void setFrameLength(uint32_t length);
  // Until setFrameLength, progress counts the first pass as this long (the
  // shortest it may turn out), not as the playback's whole length.
  void setExpectedLength(uint32_t length) { expected_.store(length, std::memory_order_release); }
  // Pass k's frame as far as it is recorded.
  void copyRecorded(uint32_t k, SignalVector& recording) const;
  uint32_t leadSamples() const { return lead_; }
  uint32_t inputChannel() const { return inputChannel_; }
  uint32_t referenceChannel() const { return referenceChannel_; }
  // Copies pass k's recorded frame (and the reference's); false when it is
  // not recorded yet or the ring has already been written over it.
  bool copyFrame(uint32_t k, SignalVector& recording, SignalVector& reference) const;
  // The flagged buffers and the library's messages so far.
  std::vector<Flag> flags() const;
  std::vector<Message> messages() const;
  // Ends the stream once the current buffer is played.
  void finish() { finish_.store(true, std::memory_order_release); }

  // Frames streamed so far, safe to read while the stream runs.
  uint64_t position() const { return position_.load(std::memory_order_acquire); }
  // The pass under way (from its sweep's start to the next one's) and the
  // fraction of it played; pass 0 at 0 before the stream starts.
  void progress(uint32_t& pass, double& fraction) const;
  // Per opened input channel, from channel 1: whether it recorded anything but zeros.
  std::vector<bool> heard() const;
  // Whether the input device had fewer channels than asked for.
  bool channelMissing() const { return channelMissing_.load(); }
  // Whether the output device had fewer channels than outputChannels names.
  bool outputMissing() const { return outputMissing_.load(); }
  // The rates a device lists that does not list the stream's rate; empty
  // when both list it or list nothing. Read after the stream ended.
  const std::vector<uint32_t>& ratesOffered() const { return ratesOffered_; }
  // The devices the stream opened, once it has; names empty before.
  AudioDevice outputDevice() const;
  AudioDevice inputDevice() const;

  void chooseChannels(const AudioDevice& output, const AudioDevice& input, unsigned& outChannels,
                      unsigned& inChannels) override;
  int process(double* out, const double* in, unsigned frames, unsigned status) override;
  bool complete() const override { return finished_.load(); }
  // Normal scheduling: the library's notice of real-time scheduling would go
  // to the terminal, and this pass reports what it hears in its warnings.
  bool realtime() const override { return false; }
  uint32_t sampleRate() const override { return sampleRate_; }
  // Three buffers of lead: a sink that another program runs at a short
  // latency would drain a lead of one on every other buffer.
  unsigned buffers() const override { return 4; }
  void message(const std::string& text) override;
  std::optional<std::chrono::microseconds> streamed() const override;

 private:
  std::shared_ptr<const SignalVector> playback_;
  std::atomic<uint32_t> frameLength_;
  std::atomic<uint32_t> expected_{0};  // 0: the frame's length is known
  uint32_t lead_;
  uint32_t inputChannel_;
  uint32_t referenceChannel_;
  std::vector<uint32_t> outputChannels_;
  uint32_t sampleRate_;
  // Room for a frame, and two seconds of the next for the stream's thread,
  // which copies each frame out within a look (10 ms) of its end.
  size_t ringSize_;
  SignalVector ring_;
  SignalVector referenceRing_;
  std::vector<uint64_t> starts_;  // sized maxPasses; written before scheduled_ grows
  std::atomic<uint32_t> scheduled_{0};
  uint32_t playing_ = 0;  // the audio thread's latest scheduled pass begun
  // Each output channel opened: 0 silent, else 1 + the index of its frame in
  // sources_ (playback_ alone, unless playEach).
  std::vector<uint32_t> outputs_{1};
  std::vector<std::shared_ptr<const SignalVector>> sources_;
  std::vector<uint32_t> ratesOffered_;
  unsigned outChannels_ = 1;
  unsigned inChannels_ = 1;
  std::unique_ptr<std::atomic<bool>[]> heard_;  // one a channel opened
  std::atomic<uint64_t> position_{0};
  std::atomic<bool> finish_{false};
  std::atomic<bool> finished_{false};
  // Written by the audio thread up to their capacity; the count published after.
  std::vector<Flag> flags_;
  std::atomic<size_t> flagCount_{0};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;  // under mutex_
  AudioDevice output_;             // under mutex_
  AudioDevice input_;              // under mutex_
  std::atomic<bool> channelMissing_{false};
  std::atomic<bool> outputMissing_{false};
};

}  // namespace quorvex
