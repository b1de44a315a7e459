#pragma once

// A signalled flag that one thread waits on and others raise: the signer wake event (raised after
// every sign-in, logout or account change) and the signer ready event. A signal given while nobody
// waits is kept: the next wait returns at once and consumes it.
// Thread contract: any thread may signal or wait.

#include <chrono>
#include <utility>

#include "common/mutex.hpp"

namespace orvik {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void signal() LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    signalled_ = true;
    changed_.signal_all();
  }

  // Waits until signalled or `limit` has passed, then clears the flag. True when it was signalled.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) LOCKS_EXCLUDED(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mutex_);
    while (!signalled_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      changed_.wait_for(deadline - now);
    }
    return std::exchange(signalled_, false);
  }

 private:
  Mutex mutex_;
  CondVar changed_{mutex_};
  bool signalled_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvik
