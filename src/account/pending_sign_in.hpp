#pragma once

// The external sign-in that was started and waits for the provider's redirect: at most one, worth
// nothing after 600 seconds, used up by the first callback. Thread contract: any thread; the lock
// is held only for the swap, so two callbacks cannot both take one sign-in.

#include <chrono>
#include <optional>
#include <string>

#include "common/mutex.hpp"

namespace orvik::account {

inline constexpr std::chrono::seconds kPendingSignInLife{600};

struct PendingSignIn {
  std::string verifier;  // the PKCE code verifier: 64 lower-case hexadecimal characters
  std::chrono::steady_clock::time_point created;
};

class PendingSignInSlot {
 public:
  PendingSignInSlot() = default;
  PendingSignInSlot(const PendingSignInSlot&) = delete;
  PendingSignInSlot& operator=(const PendingSignInSlot&) = delete;

  // Replaces any earlier sign-in.
  void replace(PendingSignIn pending) LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    pending_ = std::move(pending);
  }
  // Takes the sign-in out, leaving the slot empty.
  [[nodiscard]] std::optional<PendingSignIn> take() LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return std::exchange(pending_, std::nullopt);
  }

 private:
  Mutex mutex_;
  std::optional<PendingSignIn> pending_ GUARDED_BY(mutex_);
};

}  // namespace orvik::account
