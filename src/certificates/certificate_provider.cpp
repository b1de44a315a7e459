/*
 * Passes listing, inventory and signing straight to the certificate store, and refuses document
 * sizes outside 1 to platform::kMaxSignedBytes before the store is reached. Key statuses come from
 * a cache that background refresh threads fill. cached_key_status normalises the thumbprint and
 * returns a fresh entry at once; otherwise it starts a refresh on its own thread, unless one is
 * already in flight for that thumbprint. refresh reads the inventory, classifies it with
 * key_status, stores the result with its time and trims the cache. The two mutexes are taken one
 * after the other, never nested, and running_tasks_ with tasks_done_ let wait_for_refreshes and
 * the destructor block until every refresh has made its last touch of the provider.
 */
#include "certificates/certificate_provider.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/thread.hpp"
#include "trace/trace.hpp"

namespace orvik::certificates {
namespace {

constexpr std::string_view kThreadName = "orvik-certificate-inventory";

platform::ComError bad_size() {
  return platform::ComError{std::string(platform::kBadDocumentSize), {}, ""};
}

// Zero bytes and anything above kMaxSignedBytes are refused, while kMaxSignedBytes itself passes.
bool acceptable_size(std::size_t size) { return size > 0 && size <= platform::kMaxSignedBytes; }

}  // namespace

CertificateProvider::CertificateProvider(const platform::CertificateStore& store, Clock clock)
    : store_(store), clock_(std::move(clock)) {}

// The wait comes first so that no refresh still touches the members; the handles are then moved
// out under the lock and joined after it is released.
CertificateProvider::~CertificateProvider() {
  wait_for_refreshes();
  std::vector<std::jthread> ended;
  {
    MutexLock lock(tasks_mutex_);
    ended = std::move(refreshers_);
  }
  // Every refresh has made its last touch of the provider; the threads are only ending now.
  ended.clear();
}

std::expected<std::vector<CertificateListing>, ComError> CertificateProvider::list_certificates()
    const {
  return store_.list_certificates();
}

std::expected<std::vector<InventoryEntry>, ComError> CertificateProvider::inventory() const {
  return store_.inventory();
}

std::expected<std::string, ComError> CertificateProvider::sign_binary(
    std::span<const std::uint8_t> data, std::string_view thumbprint, bool detached) const {
  if (!acceptable_size(data.size())) return std::unexpected(bad_size());
  return store_.sign_binary(data, platform::normalize_thumbprint(thumbprint), detached);
}

std::expected<std::string, ComError> CertificateProvider::sign_text(std::string_view text,
                                                                    std::string_view thumbprint,
                                                                    bool detached) const {
  if (!acceptable_size(text.size())) return std::unexpected(bad_size());
  return store_.sign_text(text, platform::normalize_thumbprint(thumbprint), detached);
}

KeyStatus CertificateProvider::cached_key_status(std::string_view thumbprint) {
  const std::string key = platform::normalize_thumbprint(thumbprint);
  std::optional<KeyStatus> stale;
  {
    MutexLock lock(cache_mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) {
      // The age is truncated to whole seconds, so 4,999 ms counts as 4 s and is fresh, while 5,000
      // ms counts as 5 s and is stale.
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.computed);
      if (age < kFreshFor) return it->second.status;
      stale = it->second.status;
    }
  }
  {
    MutexLock lock(tasks_mutex_);
    // insert reports false when a refresh for this thumbprint is already running, so a second
    // caller starts nothing and gets the same stale or "checking" answer.
    if (in_flight_.insert(key).second) {
      // When nothing runs, the threads of earlier refreshes have ended (or are ending: their last
      // touch of the provider is behind them), so their handles are joined here.
      if (running_tasks_ == 0) refreshers_.clear();
      try {
        refreshers_.push_back(
            start_thread(std::string(kThreadName), [this, key] { refresh(key); }));
        // The count rises only after the thread has started. If starting throws, the key leaves
        // in_flight_ so that a later call can try again, and this caller still gets the stale or
        // "checking" answer.
        ++running_tasks_;
      } catch (const std::system_error&) {
        trace("certificate inventory: the refresh thread cannot be started");
        in_flight_.erase(key);
      }
    }
  }
  if (stale) return *stale;
  // With nothing cached the answer is "checking", whether or not a refresh could be started.
  return KeyStatus{std::string(kStateChecking), std::string(kMessageChecking)};
}

void CertificateProvider::refresh(const std::string& thumbprint) {
  // The store is read with no lock held, so other callers keep getting cached answers meanwhile.
  auto entries = store_.inventory();
  // A failed read is cached as "inventory_unavailable" like any other status, so it stays fresh
  // for kFreshFor and is not read again on every call.
  KeyStatus status = entries ? key_status(*entries, thumbprint)
                             : KeyStatus{std::string(kStateInventoryUnavailable),
                                         std::string(kMessageInventoryUnavailable)};
  if (!entries) trace("certificate inventory: the store cannot be read");
  {
    MutexLock lock(tasks_mutex_);
    // in_flight_ is cleared before the new status is cached. A call in between still finds the old
    // entry, or none, and may start another refresh.
    in_flight_.erase(thumbprint);
  }
  {
    MutexLock lock(cache_mutex_);
    cache_.insert_or_assign(thumbprint, CacheEntry{std::move(status), clock_()});
    // With kCacheLimit 8, a ninth entry removes the one computed earliest, unless that is the
    // entry just written. Entries added by remember_key_status are trimmed only here.
    if (cache_.size() > kCacheLimit) {
      const auto oldest = std::ranges::min_element(
          cache_, {}, [](const auto& item) { return item.second.computed; });
      if (oldest->first != thumbprint) cache_.erase(oldest);
    }
  }
  // Last touch of the provider: once the count drops, the destructor may run.
  MutexLock lock(tasks_mutex_);
  --running_tasks_;
  tasks_done_.signal_all();
}

// The status is stamped with the current clock time, so it counts as fresh for kFreshFor from now.
void CertificateProvider::remember_key_status(std::string_view thumbprint, KeyStatus status) {
  MutexLock lock(cache_mutex_);
  cache_.insert_or_assign(platform::normalize_thumbprint(thumbprint),
                          CacheEntry{std::move(status), clock_()});
}

// in_flight_ is left alone, so a refresh already running still writes its result afterwards.
void CertificateProvider::clear_key_status_cache() {
  MutexLock lock(cache_mutex_);
  cache_.clear();
}

// The count is checked again after every wakeup, so a signal from another refresh's end does not
// release the wait early.
void CertificateProvider::wait_for_refreshes() {
  MutexLock lock(tasks_mutex_);
  while (running_tasks_ > 0) tasks_done_.wait();
}

}  // namespace orvik::certificates
