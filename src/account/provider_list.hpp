#pragma once

// The external identity providers the backend offers ("yandex", "google"), fetched once at
// start-up. Thread contract: any thread; the lock is held only for the copy or swap.

#include <string>
#include <vector>

#include "common/mutex.hpp"

namespace orvik::account {

class ProviderList {
 public:
  ProviderList() = default;
  ProviderList(const ProviderList&) = delete;
  ProviderList& operator=(const ProviderList&) = delete;

  void replace(std::vector<std::string> providers) LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    providers_ = std::move(providers);
  }
  [[nodiscard]] std::vector<std::string> get() LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return providers_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> providers_ GUARDED_BY(mutex_);
};

}  // namespace orvik::account
