#include "audio/pass_runner.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvex {
namespace {

// A pass scheduled after the stream has passed the point where it would
// have followed the one before starts this far ahead, beyond any buffer
// the audio thread may be filling.
constexpr double kScheduleAheadSec = 0.1;
// What the measuring thread may add between passes (analysing one,
// choosing to repeat it) before the next is scheduled; only the stream
// runner's deadline reads it.
constexpr double kAnalysisSlackSec = 2.0;
// Given to a finished stream to drain and close before it is stopped.
constexpr std::chrono::seconds kDrainLimit{2};

std::chrono::microseconds nominalLength(const PassStream& stream, uint32_t allowed) {
  const double rate = stream.sampleRate();
  const double period = static_cast<double>(stream.frameLength() - stream.leadSamples()) / rate;
  const double seconds =
      static_cast<double>(stream.leadSamples()) / rate + allowed * (period + kAnalysisSlackSec);
  return std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

}  // namespace

PassRunner::PassRunner(std::shared_ptr<PassStream> stream, uint32_t outId, uint32_t inId,
                       uint32_t planned, uint32_t allowed, std::shared_ptr<CancelToken> abort,
                       FrameEnd frameEnd)
    : stream_(std::move(stream)),
      abort_(std::move(abort)),
      stop_(abort_->child()),
      planned_(planned),
      frameEnd_(std::move(frameEnd)),
      frames_(allowed),
      lastMove_(std::chrono::steady_clock::now()) {
  for (uint32_t k = 0; k < (frameEnd_ ? 1 : planned); ++k) stream_->schedule(0);
  const auto nominal = nominalLength(*stream_, allowed);
  thread_ = std::thread([this, outId, inId, nominal] {
    StreamReport report =
        runStream(stream_, outId, inId, nominal, stop_.get(), [this] { collect(); });
    collect();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report_ = std::move(report);
      ended_ = true;
    }
    changed_.notify_all();
  });
}

PassRunner::~PassRunner() { finish(); }

void PassRunner::finish() {
  if (!thread_.joinable()) return;
  stream_->finish();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDrainLimit, [this] { return ended_; })) stop_->cancel();
  }
  thread_.join();
}

void PassRunner::collect() {
  const uint64_t position = stream_->position();
  const auto now = std::chrono::steady_clock::now();
  if (position != lastPosition_) {
    lastPosition_ = position;
    lastMove_ = now;
  } else if (now - lastMove_ >= kPassMargin && !stop_->cancelled()) {
    // A server that stopped answering: the stream is given up on.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_ = true;
    }
    stop_->cancel();
  }
  const uint32_t scheduled = stream_->scheduled();
  bool added = false;
  while (collected_ < scheduled &&
         position >= stream_->frameStart(collected_) + stream_->frameLength()) {
    const uint32_t k = collected_;
    CaptureOutcome c;
    if (!stream_->copyFrame(k, c.recording, c.reference)) {
      std::lock_guard<std::mutex> lock(mutex_);
      spoiled_ = true;
      break;
    }
    const auto start = static_cast<int64_t>(stream_->frameStart(k));
    const auto end = start + stream_->frameLength();
    for (const PassStream::Flag& f : stream_->flags()) {
      const auto from = static_cast<int64_t>(f.at);
      const auto to = from + f.frames;
      if (to <= start || from >= end) continue;
      if (f.underflow) {
        c.underruns.push_back({from - start, to - start});
      } else {
        ++c.overflows;
      }
    }
    for (const PassStream::Message& m : stream_->messages()) {
      const auto at = static_cast<int64_t>(m.at);
      if (at < start || at > end) continue;
      c.messages.push_back(m.text);
      c.messageAt.push_back(at - start);
    }
    c.heard = stream_->heard();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_[k] = std::move(c);
    }
    collected_ = k + 1;
    added = true;
  }
  if (added) changed_.notify_all();
}

void PassRunner::watchTail() {
  const uint64_t at = stream_->position();
  const auto every = static_cast<uint64_t>(kAutoTailLookSec * stream_->sampleRate());
  if (at < lookedAt_ + every) return;
  lookedAt_ = at;
  SignalVector recorded;
  stream_->copyRecorded(0, recorded);
  const std::optional<uint32_t> length = frameEnd_(recorded);
  if (!length) return;
  stream_->setFrameLength(*length);
  frameEnd_ = nullptr;
  const auto ahead = static_cast<uint64_t>(kScheduleAheadSec * stream_->sampleRate());
  for (uint32_t k = 1; k < planned_; ++k) stream_->schedule(ahead);
}

CaptureOutcome PassRunner::pass(uint32_t k) {
  const auto ahead = static_cast<uint64_t>(kScheduleAheadSec * stream_->sampleRate());
  while (stream_->scheduled() <= k)
    if (!stream_->schedule(ahead)) throw std::logic_error("pass beyond the passes allowed");
  std::unique_lock<std::mutex> lock(mutex_);
  // The abort token does not signal here: looked at now and then.
  while (!frames_[k] && !ended_ && !spoiled_ && !abort_->cancelled()) {
    if (k == 0 && frameEnd_) {
      lock.unlock();
      watchTail();
      lock.lock();
      if (frames_[k] || ended_ || spoiled_) break;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (k == 0) frameEnd_ = nullptr;  // its frame is known now, however it ended
  if (frames_[k]) {
    CaptureOutcome c = std::move(*frames_[k]);
    frames_[k].reset();
    return c;
  }
  lock.unlock();
  fail();
}

void PassRunner::fail() {
  if (abort_->cancelled()) throw std::runtime_error(kMeasureAborted);
  // Stopped first: what the stream knows is read once its thread is done.
  stop_->cancel();
  finish();
  if (spoiled_) throw std::runtime_error("measure: the analysis fell behind the recording");
  const PassStream& s = *stream_;
  if (s.channelMissing()) {
    const bool reference = s.referenceChannel() > s.inputChannel();
    throw std::runtime_error((reference ? "referenceChannel " + std::to_string(s.referenceChannel())
                                        : "inputChannel " + std::to_string(s.inputChannel())) +
                             ": the input device has fewer channels");
  }
  if (s.outputMissing())
    throw std::runtime_error("outputChannels: the output device has fewer channels");
  const StreamReport& report = report_;
  // Failed: the stream thread is done with the job, so its rates may be read.
  if (report.end == StreamEnd::Failed && report.closed && !s.ratesOffered().empty()) {
    std::string rates;
    for (uint32_t r : s.ratesOffered()) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
    const std::string rate = std::to_string(s.sampleRate());
    throw std::runtime_error("sampleRate " + rate + ": the device cannot stream at " + rate +
                             " Hz (it lists " + rates + ")");
  }
  std::string text = stalled_ || report.end == StreamEnd::TimedOut
                         ? "measure: the audio stream did not finish in time"
                         : "measure: the audio stream failed";
  for (const std::string& m : report.messages) text += "; " + m;
  throw std::runtime_error(text);
}

}  // namespace quorvex
