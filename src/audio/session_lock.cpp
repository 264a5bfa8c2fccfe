#include "audio/session_lock.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvex {

SessionLock& SessionLock::own() {
  static SessionLock* const lock = new SessionLock();
  return *lock;
}

std::string SessionLock::pathNow() {
#ifdef _WIN32
  // No per-user runtime directory convention here: no lock.
  return {};
#else
  // A name in a directory others may write could be taken.
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir != '/') return {};
  struct stat st {};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  // FNV-1a of what chooses the audio service: private servers (a test rig)
  // are other services, with locks of their own.
  uint64_t hash = 1469598103934665603ull;
  for (const char* name :
       {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "ALSA_CONFIG_PATH"}) {
    const char* v = std::getenv(name);
    for (const char* c = v ? v : ""; *c; ++c)
      hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    hash = (hash ^ 0xffu) * 1099511628211ull;
  }
  char hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xf];
  hex[16] = '\0';
  return std::string(dir) + "/quorvex-profiler-audio-" + hex + ".lock";
#endif
}

bool SessionLock::tryLock(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  if (path.empty()) return true;
  if (fd_ < 0) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return true;  // unwritable: no lock rather than no measurement
  }
  return flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
}

void SessionLock::unlock() {
#ifndef _WIN32
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
#endif
}

bool SessionLock::acquire(const std::string& path, int (*cancelled)(const void*),
                          const void* context) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (holders_ > 0 || tryLock(path)) {
        ++holders_;
        return true;
      }
      if (cancelled != nullptr && cancelled(context) != 0) {
        // Given up: nothing held, nothing left open.
        unlock();
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SessionLock::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holders_ == 0) return;
  if (--holders_ == 0) unlock();
}

}  // namespace quorvex
