#include "audio/device_queue.h"

#include <atomic>
#include <mutex>

#include "audio/session_lock.h"
#include "audio/stream.h"

namespace quorvex {

DeviceTurns& DeviceTurns::own() {
  static DeviceTurns* const turns = new DeviceTurns();
  return *turns;
}

void DeviceTurns::setAliases(const std::vector<std::vector<uint32_t>>& groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  alias_.clear();
  for (const std::vector<uint32_t>& group : groups)
    for (uint32_t id : group) alias_[id] = group.front();
  // The places already in the queue, under the devices' names now: first
  // those whose turn has come (they may be playing, and whoever shares a
  // device with them waits for them), then the others in call order.
  users_.clear();
  for (Entry& entry : queue_)
    if (entry.granted) place(entry);
  for (Entry& entry : queue_)
    if (!entry.granted) place(entry);
  for (const Entry& entry : queue_) entry.changed.notify_one();
}

void DeviceTurns::place(Entry& entry) {
  const auto named = [this](uint32_t id) {
    const auto found = alias_.find(id);
    return found == alias_.end() ? id : found->second;
  };
  entry.outId = named(entry.askedOut);
  entry.inId = named(entry.askedIn);
  std::list<const Entry*>& out = users_[entry.outId];
  entry.atOut = out.insert(out.end(), &entry);
  if (entry.inId == entry.outId) {
    entry.atIn = entry.atOut;
  } else {
    std::list<const Entry*>& in = users_[entry.inId];
    entry.atIn = in.insert(in.end(), &entry);
  }
}

std::unique_ptr<DeviceTurns::Turn> DeviceTurns::enqueue(uint32_t outId, uint32_t inId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = queue_.emplace(queue_.end());
  entry->askedOut = outId;
  entry->askedIn = inId;
  place(*entry);
  return std::make_unique<Turn>(*this, entry);
}

bool DeviceTurns::first(std::list<Entry>::const_iterator entry) const {
  // Compares addresses, which std::list keeps stable; at() relies on the entry still being queued.
  return users_.at(entry->outId).front() == &*entry && users_.at(entry->inId).front() == &*entry;
}

void DeviceTurns::leave(std::list<Entry>::iterator entry) {
  // Only the next on each device it held can be let on by its leaving.
  auto drop = [this](uint32_t id, std::list<const Entry*>::iterator at) {
    const auto users = users_.find(id);
    users->second.erase(at);
    if (users->second.empty())
      users_.erase(users);
    else
      users->second.front()->changed.notify_one();
  };
  drop(entry->outId, entry->atOut);
  if (entry->inId != entry->outId) drop(entry->inId, entry->atIn);
  queue_.erase(entry);
}

DeviceTurns::Turn::Turn(DeviceTurns& turns, std::list<Entry>::iterator entry)
    : turns_(turns), entry_(entry), sessionPath_(SessionLock::pathNow()) {}

DeviceTurns::Turn::~Turn() { release(); }

bool DeviceTurns::Turn::wait(int (*cancelled)(const void*), const void* context) {
  auto asked = [&] { return cancelled != nullptr && cancelled(context) != 0; };
  {
    std::unique_lock<std::mutex> lock(turns_.mutex_);
    entry_->changed.wait(lock, [&] { return asked() || turns_.first(entry_); });
    if (asked()) return false;
    entry_->granted = true;
  }
  // Then the other processes' streams on the service.
  if (!SessionLock::own().acquire(sessionPath_, cancelled, context)) return false;
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  holdsSession_ = true;
  return true;
}

void DeviceTurns::Turn::wake() {
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  if (queued_) entry_->changed.notify_one();
}

void DeviceTurns::Turn::release() {
  bool session = false;
  {
    std::lock_guard<std::mutex> lock(turns_.mutex_);
    if (!queued_) return;
    turns_.leave(entry_);
    queued_ = false;
    session = holdsSession_;
    holdsSession_ = false;
  }
  if (session) SessionLock::own().release();
}

namespace {

// The table's entries over this file's own queue; a turn given out is a Turn.
void* enqueueOwn(uint32_t outId, uint32_t inId) {
  try {
    return DeviceTurns::own().enqueue(outId, inId).release();
  } catch (...) {
    return nullptr;  // out of memory: the caller goes without a turn
  }
}

int waitOwn(void* turn, int (*cancelled)(const void*), const void* context) {
  try {
    return static_cast<DeviceTurns::Turn*>(turn)->wait(cancelled, context) ? 1 : 0;
  } catch (...) {
    return 1;  // out of memory: the caller goes on without the other processes' turn
  }
}

void wakeOwn(void* turn) { static_cast<DeviceTurns::Turn*>(turn)->wake(); }

void releaseOwn(void* turn) { delete static_cast<DeviceTurns::Turn*>(turn); }

void aliasOwn(const uint32_t* ids, uint32_t count) {
  try {
    std::vector<std::vector<uint32_t>> groups;
    if (count >= 2) groups.emplace_back(ids, ids + count);
    DeviceTurns::own().setAliases(groups);
  } catch (...) {
    // out of memory: the names stay as they were
  }
}

const DeviceQueueTable kOwnTable{kDeviceQueueVersion,
                                 sizeof(DeviceQueueTable),
                                 enqueueOwn,
                                 waitOwn,
                                 wakeOwn,
                                 releaseOwn,
                                 aliasOwn};
std::atomic<const DeviceQueueTable*> used{&kOwnTable};
std::atomic<bool> aliasesNoted{false};  // by a listing of this module file

}  // namespace

// Into the queue this module file uses, which is the other file's when it
// was handed over: a listing by either names the devices for both.
void noteDeviceAliases(const std::vector<AudioDevice>& devices) {
  aliasesNoted.store(true);
  std::vector<uint32_t> server;
  for (const AudioDevice& d : devices)
    if (d.name == "Default ALSA Device" || d.name == "PulseAudio Sound Server")
      server.push_back(d.id);
  if (server.size() != 2) server.clear();
  used.load()->alias(server.data(), static_cast<uint32_t>(server.size()));
}

const DeviceQueueTable* ownDeviceQueue() { return &kOwnTable; }

bool fitsDeviceQueue(const DeviceQueueTable* table) {
  return table != nullptr && table->version == kDeviceQueueVersion &&
         table->size == sizeof(DeviceQueueTable);
}

void useDeviceQueue(const DeviceQueueTable* table) {
  if (fitsDeviceQueue(table)) used.store(table);
}

// The table is loaded once, so wait and release go to the queue that gave the turn even if
// useDeviceQueue switches tables meanwhile.
DeviceQueue::DeviceQueue(uint32_t outId, uint32_t inId)
    : table_(used.load()), turn_(table_->enqueue(outId, inId)) {}

bool DeviceQueue::wait(const CancelToken* cancel) {
  // A process that has not listed its devices has not told the queue which
  // IDs name one device: the first turn waited for lists them (tens of
  // milliseconds, on the job's thread), and the turns of this module file
  // behind it wait for that.
  static std::once_flag listed;
  try {
    std::call_once(listed, [] {
      if (aliasesNoted.load()) return;
      const DeviceList found = listAudioDevices();
      if (!found.timedOut) noteDeviceAliases(found.devices);
    });
  } catch (...) {
    // out of memory: the names stay as they were
  }
  if (turn_ == nullptr) return !(cancel && cancel->cancelled());
  const auto cancelled = [](const void* token) {
    return token != nullptr && static_cast<const CancelToken*>(token)->cancelled() ? 1 : 0;
  };
  if (cancel == nullptr) return table_->wait(turn_, cancelled, nullptr) != 0;
  const DeviceQueueTable* table = table_;
  void* turn = turn_;
  const CancelToken::Watch watch(*cancel, [table, turn] { table->wake(turn); });
  return table_->wait(turn_, cancelled, cancel) != 0;
}

void DeviceQueue::release() {
  if (turn_ == nullptr) return;
  table_->release(turn_);
  turn_ = nullptr;
}

}  // namespace quorvex
