/*
 * Holds at most one external account behind a mutex; every read goes through current, which drops
 * the account once the wall clock reaches its expiry.
 */
#include "account/external_account.hpp"

#include <chrono>

namespace orvik::account {

void ExternalAccountSlot::store(ExternalAccount account) {
  MutexLock lock(mutex_);
  account_ = std::move(account);
}

std::optional<ExternalAccount> ExternalAccountSlot::take() {
  MutexLock lock(mutex_);
  return std::exchange(account_, std::nullopt);
}

std::optional<ExternalAccount> ExternalAccountSlot::current(std::int64_t now) {
  MutexLock lock(mutex_);
  // With expires_at 1000 the account is live at 999 and cleared at 1000, and it stays cleared
  // afterwards.
  if (account_ && now >= account_->expires_at) account_.reset();
  return account_;
}

std::optional<ExternalAccount> ExternalAccountSlot::current() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Unix seconds from the system clock, the same base as expires_at.
  return current(now.count());
}

std::string ExternalAccountSlot::token() {
  auto account = current();
  return account ? account->token : std::string();
}

}  // namespace orvik::account
