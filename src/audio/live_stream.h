#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device_queue.h"
#include "audio/stream.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// What a live stream plays, one sample at a time on the library's audio
// thread: no allocation, no lock, no wait.
class Stimulus {
 public:
  virtual ~Stimulus() = default;
  virtual void fill(double* out, unsigned frames) = 0;
};

// A stream that runs until it is stopped: it records the chosen input
// channels (and, with a stimulus, plays it on the chosen output channels
// and records what it played as one more channel) into a ring of a few
// seconds, which a reader on another thread empties with read() as it
// goes. A reader that falls more than the ring behind loses the oldest
// frames, counted; the audio thread never waits for it.
class LiveStream final : public StreamJob {
 public:
  struct Setup {
    uint32_t sampleRate = 48000;
    std::vector<uint32_t> inputChannels;   // 1-based, recorded in this order
    std::vector<uint32_t> outputChannels;  // 1-based; empty: capture only
    std::shared_ptr<Stimulus> stimulus;    // played on outputChannels
    double ringSec = 4.0;
  };
  explicit LiveStream(Setup setup);

  // Channels a frame of the ring holds: the inputs in order, then the
  // stimulus as played when there is one.
  uint32_t channels() const { return channels_; }
  // Appends to `frames` (interleaved, channels() a frame) what was recorded
  // since the last read; adds to `lost` the frames the ring had written over
  // first. Returns the stream frame of the first frame appended. One reader.
  uint64_t read(SignalVector& frames, uint64_t& lost);
  // Frames streamed so far.
  uint64_t position() const { return position_.load(std::memory_order_acquire); }
  // Whether the input device had fewer channels than asked for, or the output.
  bool channelMissing() const { return channelMissing_.load(); }
  bool outputMissing() const { return outputMissing_.load(); }
  // The rates a device lists that does not list the stream's rate; read
  // after the stream ended.
  const std::vector<uint32_t>& ratesOffered() const { return ratesOffered_; }
  std::vector<std::string> messages() const;

  void chooseChannels(const AudioDevice& output, const AudioDevice& input, unsigned& outChannels,
                      unsigned& inChannels) override;
  int process(double* out, const double* in, unsigned frames, unsigned status) override;
  bool complete() const override { return true; }
  bool realtime() const override { return false; }
  uint32_t sampleRate() const override { return sampleRate_; }
  void message(const std::string& text) override;
  std::optional<std::chrono::microseconds> streamed() const override;
  bool openEnded() const override { return true; }

 private:
  uint32_t sampleRate_;
  std::vector<uint32_t> inputs_;
  std::vector<uint32_t> outputs_;
  std::shared_ptr<Stimulus> stimulus_;
  uint32_t channels_;
  size_t ringFrames_;
  SignalVector ring_;
  SignalVector played_;  // one buffer of the stimulus, sized before the stream starts
  unsigned inChannels_ = 1;
  unsigned outChannels_ = 0;
  std::vector<char> plays_;  // one an output channel opened: whether it plays the stimulus
  std::atomic<uint64_t> position_{0};
  uint64_t read_ = 0;  // the reader's own
  std::vector<uint32_t> ratesOffered_;
  std::atomic<bool> channelMissing_{false};
  std::atomic<bool> outputMissing_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;  // under mutex_
};

// Waits for the measurement's turn on its devices, then runs `stream` on
// them until `cancel` stops it, calling `tick` as it goes (to read the ring
// and hand frames on), and gives the turn up; returns when cancelled, and
// otherwise throws the reason the stream ended, as `caller`'s error
// (`highestInput`: the highest input channel asked for, named if missing).
void runUntilStopped(DeviceQueue& turn, const std::shared_ptr<LiveStream>& stream, uint32_t output,
                     uint32_t input, const CancelToken& cancel, const std::function<void()>& tick,
                     const char* caller, uint32_t highestInput);

}  // namespace quorvex
