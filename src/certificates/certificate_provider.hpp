#pragma once

// The certificate provider: the one object through which the program reaches the user's
// certificate store, and the key-status cache that keeps slow store reads off the request path.
//
// Thread contract: any thread may call any operation. The cache and the in-flight set each have
// their own lock, never held together and never held while the store is read. A key-status refresh
// runs on a thread named "orvik-certificate-inventory", at most one per thumbprint at a time; it
// ends when its inventory is done. The destructor waits for running refreshes. The store must
// outlive the provider.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certificates/key_status.hpp"
#include "common/mutex.hpp"
#include "platform/certificate_store.hpp"

namespace orvik::certificates {

using platform::CertificateListing;
using platform::ComError;
using platform::InventoryEntry;

class CertificateProvider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A computed status is fresh while fewer than 5 whole seconds have passed since it was computed.
  static constexpr std::chrono::seconds kFreshFor{5};
  // The refresh task keeps at most this many statuses.
  static constexpr std::size_t kCacheLimit = 8;

  explicit CertificateProvider(const platform::CertificateStore& store,
                               Clock clock = &std::chrono::steady_clock::now);
  ~CertificateProvider();
  CertificateProvider(const CertificateProvider&) = delete;
  CertificateProvider& operator=(const CertificateProvider&) = delete;

  // Certificates usable for login and signing (private key, valid now), in store order.
  [[nodiscard]] std::expected<std::vector<CertificateListing>, ComError> list_certificates() const;
  // Every certificate of the store.
  [[nodiscard]] std::expected<std::vector<InventoryEntry>, ComError> inventory() const;
  // A CAdES-BES signature (base64, no white space) of 1 to 10,000,000 bytes; other sizes are
  // refused before the store is opened. The thumbprint may be in any case and hold spaces.
  [[nodiscard]] std::expected<std::string, ComError> sign_binary(std::span<const std::uint8_t> data,
                                                                 std::string_view thumbprint,
                                                                 bool detached) const;
  [[nodiscard]] std::expected<std::string, ComError> sign_text(std::string_view text,
                                                               std::string_view thumbprint,
                                                               bool detached) const;

  // The key status of `thumbprint` without reading the store: a fresh cached status; else the stale
  // one or "checking", and a refresh is started unless one is already running for it.
  [[nodiscard]] KeyStatus cached_key_status(std::string_view thumbprint)
      LOCKS_EXCLUDED(cache_mutex_, tasks_mutex_);

  // Records a status computed elsewhere (the certificate list does), without trimming the cache.
  void remember_key_status(std::string_view thumbprint, KeyStatus status)
      LOCKS_EXCLUDED(cache_mutex_);
  // Forgets every cached status, so that the next request recomputes it.
  void clear_key_status_cache() LOCKS_EXCLUDED(cache_mutex_);

  // Blocks until no refresh is running.
  void wait_for_refreshes() LOCKS_EXCLUDED(tasks_mutex_);

 private:
  struct CacheEntry {
    KeyStatus status;
    std::chrono::steady_clock::time_point computed;
  };

  void refresh(const std::string& thumbprint) LOCKS_EXCLUDED(cache_mutex_, tasks_mutex_);

  // Constant after construction.
  const platform::CertificateStore& store_;
  const Clock clock_;

  Mutex cache_mutex_;
  std::map<std::string, CacheEntry> cache_ GUARDED_BY(cache_mutex_);

  Mutex tasks_mutex_;
  CondVar tasks_done_{tasks_mutex_};
  std::set<std::string> in_flight_ GUARDED_BY(tasks_mutex_);
  std::size_t running_tasks_ GUARDED_BY(tasks_mutex_) = 0;
  // The refresh threads; joined when none runs and by the destructor.
  std::vector<std::jthread> refreshers_ GUARDED_BY(tasks_mutex_);
};

}  // namespace orvik::certificates
