/*
 * Wraps std::mutex in an annotated Mutex, a scoped MutexLock that holds it for its lifetime, and a
 * CondVar bound to one Mutex. CondVar reaches the inner std::mutex through friendship and waits on
 * it while the caller keeps ownership. The annotation macros expand to clang thread-safety
 * attributes only under clang.
 */
#pragma once

// A mutex whose users state what it guards. Under clang with -Wthread-safety the annotations are
// checked; under GCC they compile to nothing.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Under any other compiler every annotation below expands to nothing.
#define ORVIK_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) ORVIK_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) ORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCKABLE ORVIK_THREAD_ANNOTATION(lockable)
#define SCOPED_LOCKABLE ORVIK_THREAD_ANNOTATION(scoped_lockable)
#define EXCLUSIVE_LOCK_FUNCTION(...) ORVIK_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) ORVIK_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))

namespace orvik {

class LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a Mutex that the caller holds.
class CondVar {
 public:
  explicit CondVar(Mutex& mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait() {
    // adopt_lock wraps the mutex the caller already holds, so the wait can unlock and relock it;
    // release then hands it back without unlocking. Without release, the unique_lock destructor
    // would unlock the caller's mutex.
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when the time ran out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    // A wakeup can also come with no signal, so callers loop on their own condition, as
    // Event::wait_for does.
    const bool signalled = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void signal() { cv_.notify_one(); }
  void signal_all() { cv_.notify_all(); }

 private:
  Mutex& mutex_;
  std::condition_variable cv_;
};

}  // namespace orvik
