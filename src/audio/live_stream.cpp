#include "audio/live_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvex {
namespace {

constexpr size_t kMessageLimit = 64;
// The library's buffer: the stimulus is made this many frames at a time at most.
constexpr size_t kMaxBuffer = 8192;

}  // namespace

LiveStream::LiveStream(Setup setup)
    : sampleRate_(setup.sampleRate),
      inputs_(std::move(setup.inputChannels)),
      outputs_(std::move(setup.outputChannels)),
      stimulus_(outputs_.empty() ? nullptr : std::move(setup.stimulus)),
      channels_(static_cast<uint32_t>(inputs_.size()) + (stimulus_ ? 1 : 0)),
      ringFrames_(static_cast<size_t>(setup.ringSec * setup.sampleRate)),
      ring_(ringFrames_ * channels_, 0.0),
      played_(stimulus_ ? kMaxBuffer : 0, 0.0) {
  if (!stimulus_) outputs_.clear();
}

void LiveStream::chooseChannels(const AudioDevice& output, const AudioDevice& input,
                                unsigned& outChannels, unsigned& inChannels) {
  uint32_t highest = 1;
  for (uint32_t c : inputs_) highest = std::max(highest, c);
  inChannels_ = std::max<unsigned>(highest, std::min<unsigned>(2, input.inputChannels));
  channelMissing_ = input.inputChannels < highest;
  outChannels_ = 0;
  if (!outputs_.empty()) {
    uint32_t top = 1;
    for (uint32_t c : outputs_) top = std::max(top, c);
    outChannels_ = std::max<unsigned>(top, std::min<unsigned>(2, output.outputChannels));
    outputMissing_ = output.outputChannels < top;
    plays_.assign(outChannels_, 0);
    for (uint32_t c : outputs_) plays_[c - 1] = 1;
  }
  ratesOffered_.clear();
  for (const AudioDevice* d : {&output, &input}) {
    if (d == &output && outputs_.empty()) continue;
    const auto& rates = d->sampleRates;
    if (!rates.empty() && std::find(rates.begin(), rates.end(), sampleRate_) == rates.end())
      ratesOffered_ = rates;
  }
  outChannels = outChannels_;
  inChannels = inChannels_;
}

int LiveStream::process(double* out, const double* in, unsigned frames, unsigned) {
  uint64_t pos = position_.load(std::memory_order_relaxed);
  for (unsigned done = 0; done < frames;) {
    const unsigned count = static_cast<unsigned>(std::min<size_t>(frames - done, kMaxBuffer));
    if (stimulus_) stimulus_->fill(played_.data(), count);
    for (unsigned f = 0; f < count; ++f, ++pos) {
      const unsigned at = done + f;
      if (out != nullptr)
        for (unsigned c = 0; c < outChannels_; ++c)
          out[at * outChannels_ + c] = plays_[c] ? played_[f] : 0.0;
      double* slot = &ring_[(pos % ringFrames_) * channels_];
      const double* frame = in != nullptr ? in + at * inChannels_ : nullptr;
      for (size_t c = 0; c < inputs_.size(); ++c) slot[c] = frame ? frame[inputs_[c] - 1] : 0.0;
      if (stimulus_) slot[inputs_.size()] = played_[f];
    }
    done += count;
  }
  position_.store(pos, std::memory_order_release);
  return 0;
}

uint64_t LiveStream::read(SignalVector& frames, uint64_t& lost) {
  const uint64_t written = position();
  uint64_t from = read_;
  if (written - from > ringFrames_) {
    lost += written - ringFrames_ - from;
    from = written - ringFrames_;
  }
  const size_t before = frames.size();
  frames.resize(before + (written - from) * channels_);
  for (uint64_t p = from; p < written; ++p)
    std::memcpy(&frames[before + (p - from) * channels_], &ring_[(p % ringFrames_) * channels_],
                channels_ * sizeof(double));
  // What the audio thread wrote over while it was copied is lost too.
  const uint64_t now = position();
  if (now - from > ringFrames_) {
    const uint64_t torn = std::min(now - ringFrames_ - from, written - from);
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(before),
                 frames.begin() + static_cast<std::ptrdiff_t>(before + torn * channels_));
    lost += torn;
    from += torn;
  }
  read_ = written;
  return from;
}

void LiveStream::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messages_.size() < kMessageLimit) messages_.push_back(text);
}

std::vector<std::string> LiveStream::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::optional<std::chrono::microseconds> LiveStream::streamed() const {
  return std::chrono::microseconds(position() * 1000000 / sampleRate_);
}

void runUntilStopped(DeviceQueue& turn, const std::shared_ptr<LiveStream>& stream, uint32_t output,
                     uint32_t input, const CancelToken& cancel, const std::function<void()>& tick,
                     const char* caller, uint32_t highestInput) {
  struct Leave {
    DeviceQueue& turn;
    ~Leave() { turn.release(); }
  } leave{turn};
  if (!turn.wait(&cancel)) return;
  const StreamReport report = runStream(stream, output, input, {}, &cancel, tick);
  if (report.end == StreamEnd::Cancelled || cancel.cancelled()) return;
  StreamTrouble trouble;
  if (stream->channelMissing()) trouble.missingInput = highestInput;
  if (report.end == StreamEnd::Failed && report.closed)
    trouble.ratesOffered = stream->ratesOffered();
  trouble.sampleRate = stream->sampleRate();
  throw std::runtime_error(streamFailureText(caller, report, trouble));
}

}  // namespace quorvex
