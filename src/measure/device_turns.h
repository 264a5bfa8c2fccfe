#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/cancel.h"

namespace quorvex {

// Measurements that share an output or an input device take turns, in the
// order they were asked for; measurements on other devices go on at the
// same time. Two streams on one device would each record the other's
// signal too. One queue serves the whole process, whatever environment
// (main thread or worker) asked.
class DeviceTurns {
 public:
  class Turn;

  static DeviceTurns& shared();

  // A place in the queue behind every measurement asked for so far.
  std::unique_ptr<Turn> enqueue(uint32_t outId, uint32_t inId);

 private:
  struct Entry {
    uint32_t outId;
    uint32_t inId;
  };
  bool first(std::list<Entry>::const_iterator entry) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> queue_;
};

// One place in the queue; leaving it (release() or destruction) lets the
// measurements behind it on.
class DeviceTurns::Turn {
 public:
  Turn(DeviceTurns& turns, std::list<Entry>::iterator entry) : turns_(turns), entry_(entry) {}
  ~Turn() { release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Blocks until no earlier measurement shares a device; false when
  // `cancel` was raised first.
  bool wait(const CancelToken* cancel);
  void release();

 private:
  DeviceTurns& turns_;
  std::list<Entry>::iterator entry_;
  bool queued_ = true;
};

}  // namespace quorvex
