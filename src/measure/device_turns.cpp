#include "measure/device_turns.h"

#include <chrono>

namespace quorvex {

DeviceTurns& DeviceTurns::shared() {
  static DeviceTurns turns;
  return turns;
}

std::unique_ptr<DeviceTurns::Turn> DeviceTurns::enqueue(uint32_t outId, uint32_t inId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::make_unique<Turn>(*this, queue_.insert(queue_.end(), Entry{outId, inId}));
}

bool DeviceTurns::first(std::list<Entry>::const_iterator entry) const {
  for (auto it = queue_.begin(); it != entry; ++it) {
    if (it->outId == entry->outId || it->inId == entry->inId || it->outId == entry->inId ||
        it->inId == entry->outId) {
      return false;
    }
  }
  return true;
}

bool DeviceTurns::Turn::wait(const CancelToken* cancel) {
  std::unique_lock<std::mutex> lock(turns_.mutex_);
  while (!turns_.first(entry_)) {
    if (cancel && cancel->cancelled()) return false;
    // Cancellation raises no signal here, so look at it now and then.
    turns_.changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return !(cancel && cancel->cancelled());
}

void DeviceTurns::Turn::release() {
  {
    std::lock_guard<std::mutex> lock(turns_.mutex_);
    if (!queued_) return;
    turns_.queue_.erase(entry_);
    queued_ = false;
  }
  turns_.changed_.notify_all();
}

}  // namespace quorvex
