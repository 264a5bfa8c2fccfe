#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"

namespace quorvex {

// Measurements that share an output or an input device take turns, in the
// order they were asked for; measurements on other devices go on at the
// same time. Two streams on one device would each record the other's
// signal too. One queue serves the process: QuorvexProfiler.node owns it,
// and the package's loader hands it to QuorvexMeasure.node as a table of C
// entry points (DeviceQueue), so both module files' measurements, from any
// environment (main thread or worker), take turns in one line.
class DeviceTurns {
 public:
  class Turn;

  // This module file's queue; never destroyed (process.exit() runs static
  // destructors while a measurement's thread may still wait in it).
  static DeviceTurns& own();

  // A place in the queue behind every measurement asked for so far.
  std::unique_ptr<Turn> enqueue(uint32_t outId, uint32_t inId);

  // IDs that name one device (ALSA's "default" and "pulse" on a PulseAudio
  // system): from now on they take one turn, as that device, the places
  // already in the queue too, behind those whose turn has come. Replaces
  // the groups noted before.
  void setAliases(const std::vector<std::vector<uint32_t>>& groups);

 private:
  struct Entry {
    uint32_t askedOut;  // the IDs asked for
    uint32_t askedIn;
    uint32_t outId;  // and the devices they name
    uint32_t inId;
    std::list<const Entry*>::iterator atOut;
    std::list<const Entry*>::iterator atIn;  // atOut's list when inId == outId
    bool granted = false;                    // its turn has come (it may be playing)
    // Each waiter is woken alone: thousands waiting on one condition would
    // all wake for each one cancelled or let on.
    mutable std::condition_variable changed;
  };
  // O(1), however long the queue: a wait is asked about again and again.
  bool first(std::list<Entry>::const_iterator entry) const;
  // Behind the entries that use its devices.
  void place(Entry& entry);
  void leave(std::list<Entry>::iterator entry);

  std::mutex mutex_;
  std::list<Entry> queue_;
  // For each device in use, the entries that use it, in call order.
  std::unordered_map<uint32_t, std::list<const Entry*>> users_;
  std::unordered_map<uint32_t, uint32_t> alias_;  // ID -> the ID its group queues under
};

struct AudioDevice;
// Notes in the queue this module file uses (the other file's, once handed
// over) the devices of a listing that are one
// device under two names: on ALSA, "default" and "pulse" where a PulseAudio
// server answers (RtAudio lists them as "Default ALSA Device" and
// "PulseAudio Sound Server"; the default then plays through the server).
void noteDeviceAliases(const std::vector<AudioDevice>& devices);

// One place in the queue; leaving it (release() or destruction) lets the
// measurements behind it on.
class DeviceTurns::Turn {
 public:
  Turn(DeviceTurns& turns, std::list<Entry>::iterator entry);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Blocks until no earlier measurement shares a device; false when
  // `cancelled(context)` said so first. The waiter is looked at again when
  // the queue moves and when wake() is called.
  bool wait(int (*cancelled)(const void* context), const void* context);
  void wake();
  void release();

 private:
  DeviceTurns& turns_;
  std::list<Entry>::iterator entry_;
  bool queued_ = true;
  // Its part in the other processes' turns: the lock file, named when the
  // turn is asked for (on the calling thread, which owns the environment).
  std::string sessionPath_;
  bool holdsSession_ = false;
};

// The process's queue as C entry points, the same in both module files'
// builds only by this table's version and size (the loader checks both).
extern "C" struct DeviceQueueTable {
  uint32_t version;
  uint32_t size;
  void* (*enqueue)(uint32_t outId, uint32_t inId);
  // 1 once the turn has come, 0 when `cancelled(context)` said so first.
  int (*wait)(void* turn, int (*cancelled)(const void* context), const void* context);
  // Has a waiting turn look at `cancelled` again.
  void (*wake)(void* turn);
  void (*release)(void* turn);  // leaves the queue and frees the turn
  // The `count` IDs at `ids` name one device from now on (fewer than two:
  // none do); replaces what was noted before.
  void (*alias)(const uint32_t* ids, uint32_t count);
};
inline constexpr uint32_t kDeviceQueueVersion = 3;

// This module file's own queue as such a table.
const DeviceQueueTable* ownDeviceQueue();
// Whether `table` is one this build can use: its version and size.
bool fitsDeviceQueue(const DeviceQueueTable* table);
// Makes this module file's measurements queue in `table` (another module
// file's, which fitsDeviceQueue) from now on.
void useDeviceQueue(const DeviceQueueTable* table);

// A measurement's place in the queue the module file uses.
class DeviceQueue {
 public:
  // In call order: enqueue on the calling thread, wait on the job's.
  DeviceQueue(uint32_t outId, uint32_t inId);
  ~DeviceQueue() { release(); }
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;
  bool wait(const CancelToken* cancel);
  void release();

 private:
  const DeviceQueueTable* table_;
  void* turn_;
};

}  // namespace quorvex
