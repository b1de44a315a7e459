#pragma once

// The account of an external identity provider that an operator signed in with, while it lasts.
// Thread contract: every member function may be called from any thread; each holds the slot's lock
// only for the lookup or swap.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/mutex.hpp"

namespace orvik::account {

struct ExternalAccount {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::optional<std::int64_t> cabinet_id;
  nlohmann::json description;  // shown to the window as "account"
};

class ExternalAccountSlot {
 public:
  ExternalAccountSlot() = default;
  ExternalAccountSlot(const ExternalAccountSlot&) = delete;
  ExternalAccountSlot& operator=(const ExternalAccountSlot&) = delete;

  void store(ExternalAccount account) LOCKS_EXCLUDED(mutex_);

  // Takes the account out, leaving the slot empty.
  [[nodiscard]] std::optional<ExternalAccount> take() LOCKS_EXCLUDED(mutex_);

  // The account while it is unexpired at `now` (Unix seconds). An expired account is cleared: the
  // whole account is gone, not only its token.
  [[nodiscard]] std::optional<ExternalAccount> current(std::int64_t now) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<ExternalAccount> current() LOCKS_EXCLUDED(mutex_);

  // The unexpired account token, or empty.
  [[nodiscard]] std::string token() LOCKS_EXCLUDED(mutex_);

 private:
  Mutex mutex_;
  std::optional<ExternalAccount> account_ GUARDED_BY(mutex_);
};

}  // namespace orvik::account
