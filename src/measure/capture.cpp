#include "measure/capture.h"

#include <algorithm>
#include <utility>

namespace quorvex {

CaptureJob::CaptureJob(SignalVector playback, uint32_t inputChannel)
    : playback_(std::move(playback)),
      recording_(playback_.size(), 0.0),
      inputChannel_(std::max<uint32_t>(1, inputChannel)),
      inChannels_(inputChannel_),
      heard_(inputChannel_, 0) {}

void CaptureJob::chooseChannels(const AudioDevice& output, const AudioDevice& input,
                                unsigned& outChannels, unsigned& inChannels) {
  // Two output channels at most: a stereo pair gets the sweep on both.
  outChannels_ = std::clamp<unsigned>(output.outputChannels, 1, 2);
  // A stereo device is opened as a pair even for its first channel: opened
  // with one channel, the audio service hands over a downmix of both, not
  // the channel asked for.
  inChannels_ = std::max<unsigned>(inputChannel_, std::min<unsigned>(2, input.inputChannels));
  channelMissing_ = input.inputChannels < inputChannel_;
  heard_.assign(inChannels_, 0);
  outChannels = outChannels_;
  inChannels = inChannels_;
}

int CaptureJob::process(double* out, const double* in, unsigned frames, unsigned status) {
  if (status & 1u) overflows_.fetch_add(1, std::memory_order_relaxed);
  const auto total = static_cast<uint32_t>(playback_.size());
  uint32_t pos = position_.load(std::memory_order_relaxed);
  if (status & 2u) {
    underflows_.fetch_add(1, std::memory_order_relaxed);
    underflowEnd_.store(pos + frames, std::memory_order_relaxed);
  }
  for (unsigned f = 0; f < frames; ++f, ++pos) {
    const double x = pos < total ? playback_[pos] : 0.0;
    if (out != nullptr)
      for (unsigned c = 0; c < outChannels_; ++c) out[f * outChannels_ + c] = x;
    if (pos < total && in != nullptr) {
      const double* frame = in + f * inChannels_;
      recording_[pos] = frame[inputChannel_ - 1];
      for (unsigned c = 0; c < inChannels_; ++c)
        if (frame[c] != 0.0) heard_[c] = 1;
    }
  }
  position_.store(std::min(pos, total), std::memory_order_relaxed);
  return pos >= total ? 1 : 0;
}

std::vector<bool> CaptureJob::heard() const { return {heard_.begin(), heard_.end()}; }

bool CaptureJob::complete() const { return position_.load() >= playback_.size(); }

}  // namespace quorvex
