#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"

namespace quorvex {

// Measurements that share an output or an input device take turns, in the
// order they were asked for; measurements on other devices go on at the
// same time. Two streams on one device would each record the other's
// signal too. One queue serves a module file, whatever environment (main
// thread or worker) asked. Each module file links its own copy, so the
// measurement at the head of a queue also claims its devices from the
// operating system (Linux, Windows) under a name private to the process:
// the other module file's measurements of those devices then wait too, and
// take turns with this file's.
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
    std::list<const Entry*>::iterator atOut;
    std::list<const Entry*>::iterator atIn;  // atOut's list when inId == outId
  };
  // O(1), however long the queue: a wait is asked about again and again.
  bool first(std::list<Entry>::const_iterator entry) const;
  void leave(std::list<Entry>::iterator entry);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> queue_;
  // For each device in use, the entries that use it, in call order.
  std::unordered_map<uint32_t, std::list<const Entry*>> users_;
};

// One place in the queue; leaving it (release() or destruction) lets the
// measurements behind it on.
class DeviceTurns::Turn {
 public:
  Turn(DeviceTurns& turns, std::list<Entry>::iterator entry);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Whether no earlier measurement shares a device and the devices are
  // claimed (and stay so, once true). Does not block.
  bool ready();
  // Blocks until ready(); false when `cancel` was raised first.
  bool wait(const CancelToken* cancel);
  void release();

 private:
  class Claim;
  bool claim();
  bool takeBoth(const char* kind, std::vector<std::unique_ptr<Claim>>& into);

  DeviceTurns& turns_;
  std::list<Entry>::iterator entry_;
  bool queued_ = true;
  std::vector<std::unique_ptr<Claim>> claims_;     // the devices, once ready
  std::vector<std::unique_ptr<Claim>> announced_;  // "next" on them, while waiting
};

}  // namespace quorvex
