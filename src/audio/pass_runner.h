#pragma once

// The passes of one measure() call played back to back in one stream: each
// pass's recording is handed to the measuring thread as soon as it is
// recorded, so one pass is analysed while the next plays, and no stream is
// opened and closed between them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/pass_stream.h"
#include "common/cancel.h"

namespace quorvex {

// The rejection of an aborted measurement; lib/measure.js makes it an AbortError.
inline constexpr const char* kMeasureAborted = "measure: aborted";

class PassRunner {
 public:
  // Starts the stream with `planned` passes scheduled (the first alone,
  // while `frameEnd` has not told where its frame ends: see PassPlayback);
  // at most `allowed` are ever played. `abort` ends it (pass() then throws
  // kMeasureAborted).
  using FrameEnd = std::function<std::optional<uint32_t>(const SignalVector& recorded)>;
  PassRunner(std::shared_ptr<PassStream> stream, uint32_t outId, uint32_t inId, uint32_t planned,
             uint32_t allowed, std::shared_ptr<CancelToken> abort, FrameEnd frameEnd = {});
  ~PassRunner();  // finish()
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  // Pass k's recording, once recorded; scheduled first if it is not yet.
  // Throws std::runtime_error with the stream's failure (naming a missing
  // channel or an unsupported rate where that is why), on a stream that
  // stopped moving for kPassMargin (runStream gives it up), and when aborted.
  CaptureOutcome pass(uint32_t k);
  // Ends the stream and waits for it to close (a library that does not let
  // go is left behind, as runStream leaves it).
  void finish();

 private:
  void collect();  // on the stream's thread, at each look
  // On the measuring thread, while it waits for the first pass: looks at the
  // tail when a look is due; returns the time until the next one.
  std::chrono::microseconds watchTail();
  [[noreturn]] void fail();
  // Warnings about the devices the stream opened, worked out once.
  const std::vector<std::string>& deviceNotes();

  std::shared_ptr<PassStream> stream_;
  std::shared_ptr<CancelToken> abort_;
  std::shared_ptr<CancelToken> stop_;  // ends the stream early: aborted, stalled or finished
  std::thread thread_;
  uint32_t planned_;
  FrameEnd frameEnd_;  // the measuring thread's own, like what follows
  uint64_t lookedAt_ = 0;
  std::optional<std::vector<std::string>> deviceNotes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<CaptureOutcome>> frames_;  // per pass, once recorded
  uint32_t collected_ = 0;
  bool ended_ = false;
  bool spoiled_ = false;  // a frame was written over before it was copied
  StreamReport report_;
};

}  // namespace quorvex
