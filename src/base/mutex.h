// A mutex the lock annotations can see. libstdc++'s std::mutex carries no
// thread-safety attributes, so clang's analysis cannot tell what it guards;
// Mutex is std::mutex with them, and MutexLock holds one for a scope.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace kes {

class KES_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KES_ACQUIRE() { mu_.lock(); }
  bool try_lock() KES_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() KES_RELEASE() { mu_.unlock(); }

  // Tells the analysis the caller holds this mutex where it cannot see that
  // itself (a condition variable's predicate runs under the waiter's lock).
  void assertHeld() const KES_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex until the end of its scope. unlock() and lock() let a scope
// give the mutex up for a while (around a call that must not run under it);
// native() hands the lock to a condition variable, which releases and
// retakes it inside a wait.
class KES_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KES_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() KES_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KES_RELEASE() { lock_.unlock(); }
  void lock() KES_ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kes
