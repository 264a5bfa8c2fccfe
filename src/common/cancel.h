#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvex {

// A request to stop, raised once and seen by every holder: a JS environment
// that goes away cancels the work it started, an aborted call its own.
// Long jobs look at it at natural boundaries (an audio buffer, the pause
// between passes, a row of the level map, a fit's iteration); a thread
// that waits for something else is woken by a watch instead of looking
// now and then. Thread-safe.
class CancelToken {
 public:
  // A watch: `wake` runs once when the token is cancelled (at once, on this
  // thread, if it already is), on the cancelling thread, and never after
  // the watch is destroyed. `wake` must not wait for anything the thread
  // that destroys the watch may hold.
  class Watch {
   public:
    Watch(const CancelToken& token, std::function<void()> wake) : token_(token) {
      id_ = token_.watch(std::move(wake));
    }
    ~Watch() { token_.unwatch(id_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const CancelToken& token_;
    uint64_t id_ = 0;
  };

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
    {
      // Held while the watches run, so that none runs after its Watch is gone.
      std::lock_guard<std::mutex> lock(watchMutex_);
      for (auto& w : watches_) w.second();
      watches_.clear();
    }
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
  uint64_t watch(std::function<void()> wake) const {
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (cancelled()) {
      wake();
      return 0;
    }
    watches_.emplace_back(++lastWatch_, std::move(wake));
    return lastWatch_;
  }
  void unwatch(uint64_t id) const {
    std::lock_guard<std::mutex> lock(watchMutex_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->first != id) continue;
      watches_.erase(it);
      return;
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<CancelToken>> children_;
  mutable std::mutex watchMutex_;  // taken after mutex_ is let go, never inside it
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> watches_;
  mutable uint64_t lastWatch_ = 0;
};

// Thrown where a job stops because its token was cancelled; nobody is
// waiting for its result any more.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("abgebrochen") {}
};

}  // namespace quorvex
