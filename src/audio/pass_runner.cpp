#include "audio/pass_runner.h"

#include <algorithm>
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
      frames_(allowed) {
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
  const uint32_t scheduled = stream_->scheduled();
  bool added = false;
  while (collected_ < scheduled &&
         position >= stream_->frameStart(collected_) + stream_->frameLength()) {
    const uint32_t k = collected_;
    CaptureOutcome c;
    if (!stream_->copyFrame(k, c.recording, c.reference)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spoiled_ = true;
      }
      changed_.notify_all();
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

std::chrono::microseconds PassRunner::watchTail() {
  const uint64_t at = stream_->position();
  const double rate = stream_->sampleRate();
  const auto every = static_cast<uint64_t>(kAutoTailLookSec * rate);
  const auto until = [&](uint64_t frames) {
    // At least a buffer's time: the stream moves a buffer at a time.
    return std::chrono::microseconds(
        std::max<int64_t>(10000, static_cast<int64_t>(static_cast<double>(frames) * 1e6 / rate)));
  };
  if (at < lookedAt_ + every) return until(lookedAt_ + every - at);
  lookedAt_ = at;
  SignalVector recorded;
  stream_->copyRecorded(0, recorded);
  const std::optional<uint32_t> length = frameEnd_(recorded);
  if (!length) return until(every);
  stream_->setFrameLength(*length);
  frameEnd_ = nullptr;
  const auto ahead = static_cast<uint64_t>(kScheduleAheadSec * stream_->sampleRate());
  for (uint32_t k = 1; k < planned_; ++k) stream_->schedule(ahead);
  return until(every);
}

CaptureOutcome PassRunner::pass(uint32_t k) {
  const auto ahead = static_cast<uint64_t>(kScheduleAheadSec * stream_->sampleRate());
  while (stream_->scheduled() <= k)
    if (!stream_->schedule(ahead)) throw std::logic_error("pass beyond the passes allowed");
  // An abort wakes the wait; so does each frame recorded and the stream's end.
  const CancelToken::Watch watch(*abort_, [this] {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  while (!frames_[k] && !ended_ && !spoiled_ && !abort_->cancelled()) {
    if (k == 0 && frameEnd_) {
      lock.unlock();
      const auto next = watchTail();
      lock.lock();
      if (frames_[k] || ended_ || spoiled_ || abort_->cancelled()) break;
      // Until the tail's next look is due.
      changed_.wait_for(lock, next);
    } else {
      changed_.wait(lock);
    }
  }
  if (k == 0) {
    // Its frame is known now, however it ended; a tail that ran to its
    // longest never set it, and the passes after it are that long.
    frameEnd_ = nullptr;
    stream_->setFrameLength(stream_->frameLength());
  }
  if (frames_[k]) {
    CaptureOutcome c = std::move(*frames_[k]);
    frames_[k].reset();
    lock.unlock();
    c.notes = deviceNotes();
    return c;
  }
  lock.unlock();
  fail();
}

const std::vector<std::string>& PassRunner::deviceNotes() {
  if (deviceNotes_) return *deviceNotes_;
  deviceNotes_.emplace();
  const uint32_t rate = stream_->sampleRate();
  const uint32_t out = runningRate(stream_->outputDevice(), true);
  const uint32_t in = runningRate(stream_->inputDevice(), false);
  const auto note = [&](const char* which, uint32_t running) {
    deviceNotes_->push_back(std::string(which) + " runs at " + std::to_string(running) +
                            " Hz: at " + std::to_string(rate) +
                            " Hz a resampler is in the path and its roll-off is in the response "
                            "(measure at " +
                            std::to_string(running) + " Hz)");
  };
  if (out != 0 && out == in && out != rate) {
    note("the audio device", out);
  } else {
    if (out != 0 && out != rate) note("the output device", out);
    if (in != 0 && in != rate) note("the input device", in);
  }
  return *deviceNotes_;
}

void PassRunner::fail() {
  if (abort_->cancelled()) throw std::runtime_error(kMeasureAborted);
  // Stopped first: what the stream knows is read once its thread is done.
  stop_->cancel();
  finish();
  // A stream that failed is the cause of whatever it left unread.
  if (spoiled_ && report_.end != StreamEnd::Failed)
    throw std::runtime_error("measure: the analysis fell behind the recording");
  const PassStream& s = *stream_;
  StreamTrouble trouble;
  if (s.channelMissing()) {
    const bool reference = s.referenceChannel() > s.inputChannel();
    trouble.missingInput = reference ? s.referenceChannel() : s.inputChannel();
    trouble.missingInputName = reference ? "referenceChannel" : "inputChannel";
  }
  trouble.missingOutput = s.outputMissing();
  if (report_.end == StreamEnd::Failed && report_.closed) trouble.ratesOffered = s.ratesOffered();
  trouble.sampleRate = s.sampleRate();
  throw std::runtime_error(streamFailureText("measure", report_, trouble));
}

}  // namespace quorvex
