#pragma once

// Streams of this user's other processes on the same audio service take
// turns with this process's: two measurements at once would each record the
// other's sweep and both resolve, wrong. One lock file a service (named by
// the variables that choose it) in the user's own runtime directory, held
// while any stream of this process runs; where there is no such directory
// (one owned by the user and closed to others), there is no lock. A wait
// for it is like a wait for a device another stream of the process holds:
// as long as that stream runs.

#include <mutex>
#include <string>

namespace quorvex {

class SessionLock {
 public:
  static SessionLock& own();  // the process's; never destroyed

  // The lock file for the service the environment names now, or empty
  // where there is no place of the user's own for it. Reads the
  // environment: on the thread that may change it (JavaScript's).
  static std::string pathNow();

  // The lock at `path` (empty: none) for one more stream: at once where this
  // process holds it already, else when no other process does, looking at
  // `cancelled` every 20 ms; false when it said so first.
  bool acquire(const std::string& path, int (*cancelled)(const void* context), const void* context);
  void release();  // one stream less; the last lets the lock go

 private:
  bool tryLock(const std::string& path);  // under mutex_
  void unlock();                          // under mutex_

  std::mutex mutex_;
  int holders_ = 0;
  int fd_ = -1;  // open while held
};

}  // namespace quorvex
