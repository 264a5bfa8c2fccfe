#include "startsweep/duplex.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/constants.h"

namespace quorvex {

namespace {

// The written pass: the duplex callback on a DuplexState.
class DuplexJob final : public StreamJob {
 public:
  explicit DuplexJob(DuplexState&& state) : state_(std::move(state)) {}

  void chooseChannels(const AudioDevice& output, const AudioDevice& input, unsigned& outChannels,
                      unsigned& inChannels) override {
    if (state_.captureRef) {
      state_.outChannels = output.outputChannels >= 2 ? 2 : 1;
      state_.inChannels = input.inputChannels >= 2 ? 2 : 1;
      if (input.inputChannels < 2) state_.captureRef = false;
    } else {
      state_.outChannels = 1;
      state_.inChannels = 1;
    }
    outChannels = static_cast<unsigned>(state_.outChannels);
    inChannels = static_cast<unsigned>(state_.inChannels);
  }

  int process(double* out, const double* in, unsigned frames, unsigned status) override {
    const int go = duplexCallback(out, const_cast<double*>(in), frames, 0.0, status, &state_);
    if (state_.finished) finished_.store(true, std::memory_order_release);
    return go;
  }

  // On the stream thread, while the audio thread may still call back: the
  // state itself is the audio thread's until the stream is closed.
  bool complete() const override { return finished_.load(std::memory_order_acquire); }

  DuplexState& state() { return state_; }

 private:
  DuplexState state_;
  std::atomic<bool> finished_{false};
};

}  // namespace

void runDuplex(DuplexState& state, uint32_t outId, uint32_t inId, const CancelToken* cancel) {
  const auto nominal = std::chrono::microseconds(uint64_t{state.length} * 1000000 / kStreamRate);
  // The stream works on its own copy, handed back once it has played
  // through: an abandoned stream may write into it at any later time.
  auto job = std::make_shared<DuplexJob>(DuplexState(state));
  const StreamReport report = runStream(job, outId, inId, nominal, cancel);
  for (const std::string& text : report.messages) std::cerr << '\n' << text << "\n\n";
  switch (report.end) {
    case StreamEnd::Completed:
      state = std::move(job->state());
      return;
    case StreamEnd::Cancelled:
      return;
    case StreamEnd::Failed:
    case StreamEnd::TimedOut:
      break;
  }
  throw std::runtime_error(kHardwareError);
}

int duplexCallback(void* outputBuffer, void* inputBuffer, unsigned int nFrames, double,
                   unsigned int, void* userData) {
  auto& s = *static_cast<DuplexState*>(userData);
  auto* out = static_cast<double*>(outputBuffer);
  const auto* in = static_cast<const double*>(inputBuffer);
  const int32_t outChannels = out ? s.outChannels : 0;
  for (unsigned int frame = 0; frame < nFrames; ++frame) {
    if (s.position < s.length) {
      double x = s.testSignal[s.position];
      x = std::isfinite(x) ? std::clamp(x, -0.95, 0.95) : 0.0;
      for (int32_t c = 0; c < outChannels; ++c) *out++ = x;
      if (in) {
        s.mic[s.position] = in[0];
        if (s.captureRef && s.inChannels >= 2) s.ref[s.position] = in[1];
      }
      ++s.position;
    } else {
      for (int32_t c = 0; c < outChannels; ++c) *out++ = 0.0;
      s.finished = true;
    }
    if (in) in += s.inChannels;
  }
  return s.finished ? 1 : 0;
}

}  // namespace quorvex
