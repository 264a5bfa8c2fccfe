#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvex {

// A request to stop, raised once and seen by every holder: a JS environment
// that goes away cancels the work it started, an aborted call its own.
// Long jobs look at it at natural boundaries (an audio buffer, the pause
// between passes, a row of the level map). Thread-safe.
class CancelToken {
 public:
  // A token that is cancelled with this one (and may be on its own too).
  std::shared_ptr<CancelToken> child() {
    auto token = std::make_shared<CancelToken>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
      token->cancel();
    } else {
      children_.erase(
          std::remove_if(children_.begin(), children_.end(),
                         [](const std::weak_ptr<CancelToken>& c) { return c.expired(); }),
          children_.end());
      children_.push_back(token);
    }
    return token;
  }

  void cancel() {
    std::vector<std::weak_ptr<CancelToken>> children;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      children.swap(children_);
    }
    changed_.notify_all();
    for (auto& c : children) {
      if (auto token = c.lock()) token->cancel();
    }
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  // Sleeps for `duration` unless cancelled first; true when cancelled.
  bool sleepFor(std::chrono::steady_clock::duration duration) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<CancelToken>> children_;
};

// Thrown where a job stops because its token was cancelled; nobody is
// waiting for its result any more.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("abgebrochen") {}
};

}  // namespace quorvex
