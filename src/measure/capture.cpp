#include "measure/capture.h"

#include <algorithm>
#include <utility>

namespace quorvex {

CaptureJob::CaptureJob(SignalVector playback, uint32_t inputChannel, uint32_t referenceChannel,
                       std::vector<uint32_t> outputChannels, uint32_t sampleRate)
    : playback_(std::move(playback)),
      recording_(playback_.size(), 0.0),
      reference_(referenceChannel != 0 ? playback_.size() : 0, 0.0),
      inputChannel_(std::max<uint32_t>(1, inputChannel)),
      referenceChannel_(referenceChannel),
      outputChannels_(std::move(outputChannels)),
      sampleRate_(sampleRate),
      inChannels_(std::max(inputChannel_, referenceChannel_)),
      heard_(inChannels_, 0) {}

void CaptureJob::chooseChannels(const AudioDevice& output, const AudioDevice& input,
                                unsigned& outChannels, unsigned& inChannels) {
  if (outputChannels_.empty()) {
    // Two output channels at most: a stereo pair gets the sweep on both.
    outChannels_ = std::clamp<unsigned>(output.outputChannels, 1, 2);
    playing_.assign(outChannels_, 1);
  } else {
    // A stereo pair at least: opened with one channel, the audio service
    // would spread it over both.
    const uint32_t highest = *std::max_element(outputChannels_.begin(), outputChannels_.end());
    outChannels_ = std::max<unsigned>(highest, std::min<unsigned>(2, output.outputChannels));
    outputMissing_ = output.outputChannels < highest;
    playing_.assign(outChannels_, 0);
    for (uint32_t c : outputChannels_) playing_[c - 1] = 1;
  }
  // A stereo device is opened as a pair even for its first channel: opened
  // with one channel, the audio service hands over a downmix of both, not
  // the channel asked for.
  const uint32_t highest = std::max(inputChannel_, referenceChannel_);
  inChannels_ = std::max<unsigned>(highest, std::min<unsigned>(2, input.inputChannels));
  channelMissing_ = input.inputChannels < highest;
  heard_.assign(inChannels_, 0);
  ratesOffered_.clear();
  for (const AudioDevice* d : {&output, &input}) {
    const auto& rates = d->sampleRates;
    if (!rates.empty() && std::find(rates.begin(), rates.end(), sampleRate_) == rates.end())
      ratesOffered_ = rates;
  }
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
      for (unsigned c = 0; c < outChannels_; ++c) out[f * outChannels_ + c] = playing_[c] ? x : 0.0;
    if (pos < total && in != nullptr) {
      const double* frame = in + f * inChannels_;
      recording_[pos] = frame[inputChannel_ - 1];
      if (referenceChannel_ != 0) reference_[pos] = frame[referenceChannel_ - 1];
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
