#pragma once

// Streams of this user's other processes on the same audio service take
// turns with this process's: two measurements at once would each record the
// other's sweep and both resolve, wrong. One lock file a service (named by
// the variables that choose it) in the user's own runtime directory, held
// while any stream of this process runs; where there is no such directory
// (one owned by the user and closed to others), there is no lock.

namespace quorvex {

class SessionLock {
 public:
  static SessionLock& own();  // the process's; never destroyed

  // The lock for one more stream: at once where this process holds it
  // already, else when no other process does, looking at `cancelled` every
  // 20 ms; false when it said so first.
  bool acquire(int (*cancelled)(const void* context), const void* context);
  void release();  // one stream less; the last lets the lock go
};

}  // namespace quorvex
