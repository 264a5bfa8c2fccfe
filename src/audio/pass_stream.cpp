#include "audio/pass_stream.h"

#include <algorithm>
#include <utility>

namespace quorvex {
namespace {

// A device that complains on every buffer says all it has to say in the
// first few hundred; the rest would only grow the lists without bound.
constexpr size_t kFlagLimit = 4096;
constexpr size_t kMessageLimit = 256;

}  // namespace

PassStream::PassStream(std::shared_ptr<const SignalVector> playback, uint32_t leadSamples,
                       uint32_t maxPasses, uint32_t inputChannel, uint32_t referenceChannel,
                       std::vector<uint32_t> outputChannels, uint32_t sampleRate)
    : playback_(std::move(playback)),
      frameLength_(static_cast<uint32_t>(playback_->size())),
      lead_(std::min<uint32_t>(leadSamples, static_cast<uint32_t>(playback_->size()))),
      inputChannel_(std::max<uint32_t>(1, inputChannel)),
      referenceChannel_(referenceChannel),
      outputChannels_(std::move(outputChannels)),
      sampleRate_(sampleRate),
      ringSize_(playback_->size() + 2 * static_cast<size_t>(sampleRate)),
      ring_(ringSize_, 0.0),
      referenceRing_(referenceChannel != 0 ? ringSize_ : 0, 0.0),
      starts_(std::max<uint32_t>(1, maxPasses), 0),
      inChannels_(std::max(inputChannel_, referenceChannel_)),
      heard_(new std::atomic<bool>[inChannels_]()),
      flags_(kFlagLimit) {
  sources_.push_back(playback_);
}

void PassStream::setFrameLength(uint32_t length) {
  expected_.store(0, std::memory_order_release);
  frameLength_.store(
      std::clamp<uint32_t>(length, lead_ + 1, static_cast<uint32_t>(playback_->size())),
      std::memory_order_release);
}

void PassStream::copyRecorded(uint32_t k, SignalVector& recording) const {
  const uint64_t start = starts_[k];
  const uint64_t at = position();
  const uint64_t end = std::min<uint64_t>(std::max(at, start), start + frameLength());
  recording.resize(end - start);
  for (uint64_t p = start; p < end; ++p) recording[p - start] = ring_[p % ringSize_];
}

bool PassStream::schedule(uint64_t ahead) {
  const uint32_t k = scheduled_.load(std::memory_order_relaxed);
  if (k >= starts_.size()) return false;
  uint64_t start = 0;
  if (k > 0) start = starts_[k - 1] + frameLength() - lead_;
  // Its silence may lie in what is recorded already; its sweep may not.
  const uint64_t earliest = position() + ahead;
  if (k > 0 || position() > 0) start = std::max(start, earliest > lead_ ? earliest - lead_ : 0);
  starts_[k] = start;
  scheduled_.store(k + 1, std::memory_order_release);
  return true;
}

bool PassStream::copyFrame(uint32_t k, SignalVector& recording, SignalVector& reference) const {
  const uint64_t start = starts_[k];
  const uint32_t length = frameLength();
  const uint64_t end = start + length;
  if (position() < end) return false;
  recording.resize(length);
  reference.resize(referenceChannel_ != 0 ? length : 0);
  for (uint64_t p = start; p < end; ++p) {
    recording[p - start] = ring_[p % ringSize_];
    if (referenceChannel_ != 0) reference[p - start] = referenceRing_[p % ringSize_];
  }
  // Whatever the audio thread wrote meanwhile lies beyond the ring's reach
  // of the frame, or the copy is spoiled.
  return position() <= start + ringSize_;
}

std::vector<PassStream::Flag> PassStream::flags() const {
  const size_t n = flagCount_.load(std::memory_order_acquire);
  return {flags_.begin(), flags_.begin() + static_cast<long>(n)};
}

std::vector<PassStream::Message> PassStream::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void PassStream::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messages_.size() < kMessageLimit) messages_.push_back({position(), text});
}

std::optional<std::chrono::microseconds> PassStream::streamed() const {
  return std::chrono::microseconds(position() * 1000000 / sampleRate_);
}

void PassStream::progress(uint32_t& pass, double& fraction) const {
  pass = 0;
  fraction = 0.0;
  const uint32_t n = scheduled();
  if (n == 0) return;
  const uint64_t at = position();
  // A pass begins where its sweep starts; the first, with the stream.
  auto begins = [&](uint32_t k) { return k == 0 ? 0 : starts_[k] + lead_; };
  while (pass + 1 < n && begins(pass + 1) <= at) ++pass;
  const uint64_t from = begins(pass);
  const uint32_t expected = expected_.load(std::memory_order_acquire);
  uint64_t to = pass + 1 < n    ? begins(pass + 1)
                : expected != 0 ? starts_[pass] + std::min(expected, frameLength())
                                : starts_[pass] + frameLength();
  // A tail still waiting for the decay's end goes on, and so does the
  // progress: its end is taken to lie a quarter second past the later of
  // the shortest frame's end and now, within the longest frame.
  if (pass + 1 >= n && expected != 0)
    to = std::min<uint64_t>(std::max(to, at) + sampleRate_ / 4, starts_[pass] + frameLength());
  if (at > from)
    fraction = std::min(1.0, static_cast<double>(at - from) / static_cast<double>(to - from));
}

std::vector<bool> PassStream::heard() const {
  std::vector<bool> out(inChannels_);
  for (unsigned c = 0; c < inChannels_; ++c) out[c] = heard_[c].load(std::memory_order_relaxed);
  return out;
}

void PassStream::chooseChannels(const AudioDevice& output, const AudioDevice& input,
                                unsigned& outChannels, unsigned& inChannels) {
  if (outputChannels_.empty()) {
    // Two output channels at most: a stereo pair gets the sweep on both.
    outChannels_ = std::clamp<unsigned>(output.outputChannels, 1, 2);
    outputs_.assign(outChannels_, 1);
  } else {
    // A stereo pair at least: opened with one channel, the audio service
    // would spread it over both.
    const uint32_t highest = *std::max_element(outputChannels_.begin(), outputChannels_.end());
    outChannels_ = std::max<unsigned>(highest, std::min<unsigned>(2, output.outputChannels));
    outputMissing_ = output.outputChannels < highest;
    outputs_.assign(outChannels_, 0);
    const bool each = sources_.size() == outputChannels_.size() && sources_.size() > 1;
    for (size_t k = 0; k < outputChannels_.size(); ++k)
      outputs_[outputChannels_[k] - 1] = each ? static_cast<uint32_t>(k + 1) : 1;
  }
  // A stereo device is opened as a pair even for its first channel: opened
  // with one channel, the audio service hands over a downmix of both, not
  // the channel asked for.
  const uint32_t highest = std::max(inputChannel_, referenceChannel_);
  inChannels_ = std::max<unsigned>(highest, std::min<unsigned>(2, input.inputChannels));
  channelMissing_ = input.inputChannels < highest;
  heard_.reset(new std::atomic<bool>[inChannels_]());
  ratesOffered_.clear();
  for (const AudioDevice* d : {&output, &input}) {
    const auto& rates = d->sampleRates;
    if (!rates.empty() && std::find(rates.begin(), rates.end(), sampleRate_) == rates.end())
      ratesOffered_ = rates;
  }
  outChannels = outChannels_;
  inChannels = inChannels_;
  std::lock_guard<std::mutex> lock(mutex_);
  output_ = output;
  input_ = input;
}

AudioDevice PassStream::outputDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

AudioDevice PassStream::inputDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_;
}

int PassStream::process(double* out, const double* in, unsigned frames, unsigned status) {
  uint64_t pos = position_.load(std::memory_order_relaxed);
  // Both flags of one buffer are two entries.
  for (const bool underflow : {false, true}) {
    if (!(status & (underflow ? 2u : 1u))) continue;
    const size_t at = flagCount_.load(std::memory_order_relaxed);
    if (at >= kFlagLimit) break;
    flags_[at] = {pos, frames, underflow};
    flagCount_.store(at + 1, std::memory_order_release);
  }
  const uint32_t n = scheduled_.load(std::memory_order_acquire);
  const uint64_t length = frameLength_.load(std::memory_order_acquire);
  for (unsigned f = 0; f < frames; ++f, ++pos) {
    while (playing_ + 1 < n && starts_[playing_ + 1] <= pos) ++playing_;
    const bool playing = n > 0 && pos >= starts_[playing_] && pos - starts_[playing_] < length;
    const uint64_t at = playing ? pos - starts_[playing_] : 0;
    if (out != nullptr)
      for (unsigned c = 0; c < outChannels_; ++c)
        out[f * outChannels_ + c] = playing && outputs_[c] ? (*sources_[outputs_[c] - 1])[at] : 0.0;
    if (in != nullptr) {
      const double* frame = in + f * inChannels_;
      ring_[pos % ringSize_] = frame[inputChannel_ - 1];
      if (referenceChannel_ != 0) referenceRing_[pos % ringSize_] = frame[referenceChannel_ - 1];
      for (unsigned c = 0; c < inChannels_; ++c)
        if (frame[c] != 0.0 && !heard_[c].load(std::memory_order_relaxed))
          heard_[c].store(true, std::memory_order_relaxed);
    }
  }
  position_.store(pos, std::memory_order_release);
  if (!finish_.load(std::memory_order_acquire)) return 0;
  // Every frame asked for is recorded by now, and what is still buffered
  // for the output is silence: stopped at once, not drained.
  finished_ = true;
  return 2;
}

}  // namespace quorvex
