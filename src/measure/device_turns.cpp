#include "measure/device_turns.h"

#include <chrono>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#endif

namespace quorvex {

// A name held for the process that every module file of it sees: a device
// in use, or a measurement announced as the device's next. On Linux a
// bound abstract socket, on Windows a named semaphore: both are freed by
// the system when the process ends, however it ends, and leave no file
// behind. Where neither exists the queue of one module file is all there
// is.
class DeviceTurns::Turn::Claim {
 public:
  // Null while the name is held elsewhere in the process. A claim that the
  // system cannot make at all (out of descriptors, say) is granted without
  // a hold: the turns of one module file still stand.
  static std::unique_ptr<Claim> take(const char* kind, uint32_t deviceId);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
#if defined(_WIN32)
  using Handle = HANDLE;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit Claim(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace {

#if defined(_WIN32)
std::string processId() { return std::to_string(GetCurrentProcessId()); }
#elif defined(__linux__)
// Abstract names are shared by every process of the network namespace, and
// containers that share one often run their programs under the same PID:
// the PID namespace makes the name the process's own.
std::string processId() {
  struct stat ns {};
  const auto space =
      stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<unsigned long>(ns.st_ino) : 0;
  return std::to_string(space) + "-" + std::to_string(getpid());
}
#else
std::string processId() { return std::to_string(getpid()); }
#endif

std::string claimName(const char* kind, uint32_t deviceId) {
  return "quorvex-profiler-" + processId() + "-" + kind + "-" + std::to_string(deviceId);
}

}  // namespace

#if defined(_WIN32)

std::unique_ptr<DeviceTurns::Turn::Claim> DeviceTurns::Turn::Claim::take(const char* kind,
                                                                         uint32_t deviceId) {
  const std::string name = "Local\\" + claimName(kind, deviceId);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
  if (semaphore == nullptr) return std::unique_ptr<Claim>(new Claim(kNone));
  if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
    CloseHandle(semaphore);
    return nullptr;
  }
  return std::unique_ptr<Claim>(new Claim(semaphore));
}

DeviceTurns::Turn::Claim::~Claim() {
  if (handle_ == kNone) return;
  ReleaseSemaphore(handle_, 1, nullptr);
  CloseHandle(handle_);
}

#elif defined(__linux__)

std::unique_ptr<DeviceTurns::Turn::Claim> DeviceTurns::Turn::Claim::take(const char* kind,
                                                                         uint32_t deviceId) {
  const std::string name = claimName(kind, deviceId);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace: no file.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unique_ptr<Claim>(new Claim(kNone));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return std::unique_ptr<Claim>(new Claim(fd));
  }
  const int error = errno;
  close(fd);
  if (error == EADDRINUSE) return nullptr;
  return std::unique_ptr<Claim>(new Claim(kNone));
}

DeviceTurns::Turn::Claim::~Claim() {
  if (handle_ != kNone) close(handle_);
}

#else

std::unique_ptr<DeviceTurns::Turn::Claim> DeviceTurns::Turn::Claim::take(const char*, uint32_t) {
  return std::unique_ptr<Claim>(new Claim(kNone));
}

DeviceTurns::Turn::Claim::~Claim() = default;

#endif

DeviceTurns& DeviceTurns::shared() {
  static DeviceTurns turns;
  return turns;
}

std::unique_ptr<DeviceTurns::Turn> DeviceTurns::enqueue(uint32_t outId, uint32_t inId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = queue_.insert(queue_.end(), Entry{outId, inId, {}, {}});
  std::list<const Entry*>& out = users_[outId];
  entry->atOut = out.insert(out.end(), &*entry);
  if (inId == outId) {
    entry->atIn = entry->atOut;
  } else {
    std::list<const Entry*>& in = users_[inId];
    entry->atIn = in.insert(in.end(), &*entry);
  }
  return std::make_unique<Turn>(*this, entry);
}

bool DeviceTurns::first(std::list<Entry>::const_iterator entry) const {
  return users_.at(entry->outId).front() == &*entry && users_.at(entry->inId).front() == &*entry;
}

void DeviceTurns::leave(std::list<Entry>::iterator entry) {
  auto drop = [this](uint32_t id, std::list<const Entry*>::iterator at) {
    const auto users = users_.find(id);
    users->second.erase(at);
    if (users->second.empty()) users_.erase(users);
  };
  drop(entry->outId, entry->atOut);
  if (entry->inId != entry->outId) drop(entry->inId, entry->atIn);
  queue_.erase(entry);
}

DeviceTurns::Turn::Turn(DeviceTurns& turns, std::list<Entry>::iterator entry)
    : turns_(turns), entry_(entry) {}

DeviceTurns::Turn::~Turn() { release(); }

// Both devices or neither: holding one while waiting for the other could
// deadlock with a measurement of the other module file that does the same.
// Before it, the "next" names, also both or neither: a head that finds its
// devices busy keeps them, so that when the devices come free it goes
// before the holder's own next measurement, and a stream of calls through
// one module file cannot keep the other's waiting for ever.
bool DeviceTurns::Turn::claim() {
  if (!claims_.empty()) return true;
  if (announced_.empty() && !takeBoth("next", announced_)) return false;
  if (!takeBoth("device", claims_)) return false;
  announced_.clear();
  return true;
}

bool DeviceTurns::Turn::takeBoth(const char* kind, std::vector<std::unique_ptr<Claim>>& into) {
  std::vector<std::unique_ptr<Claim>> taken;
  taken.push_back(Claim::take(kind, entry_->outId));
  if (entry_->inId != entry_->outId) taken.push_back(Claim::take(kind, entry_->inId));
  for (const auto& claim : taken) {
    if (!claim) return false;
  }
  into = std::move(taken);
  return true;
}

bool DeviceTurns::Turn::ready() {
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  return queued_ && turns_.first(entry_) && claim();
}

bool DeviceTurns::Turn::wait(const CancelToken* cancel) {
  std::unique_lock<std::mutex> lock(turns_.mutex_);
  while (!(cancel && cancel->cancelled()) && !(turns_.first(entry_) && claim())) {
    // Neither cancellation nor the other module file signals here, so look
    // now and then.
    turns_.changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (cancel && cancel->cancelled()) {
    claims_.clear();
    announced_.clear();
    return false;
  }
  return true;
}

void DeviceTurns::Turn::release() {
  {
    std::lock_guard<std::mutex> lock(turns_.mutex_);
    if (!queued_) return;
    claims_.clear();
    announced_.clear();
    turns_.leave(entry_);
    queued_ = false;
  }
  turns_.changed_.notify_all();
}

}  // namespace quorvex
