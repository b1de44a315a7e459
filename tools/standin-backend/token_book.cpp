/*
 * Keeps issued tokens in a map keyed by token text, each entry pairing the grant with a serial
 * taken from a counter at issue. Every member holds the one mutex for all its work on the map.
 * issue also drops grants that expired more than a day before, so the book does not grow without
 * bound. find applies the refusal rules; revoke, link and expire change grants in place; to_json
 * lists them in serial order.
 */
#include "token_book.hpp"

#include <chrono>

#include "backend/token_forms.hpp"
#include "sign_in_codec.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// Tokens that expired this long ago are forgotten when new ones are issued.
constexpr std::int64_t kForgetAfterSeconds = 24 * 60 * 60;

// Device grants add their session fields and account grants their account fields, so an entry
// never carries the other kind's keys; a missing cabinet_id is written as JSON null.
json grant_json(const std::string& token, const TokenGrant& grant) {
  json entry = {{"token", token},
                {"kind", grant.kind == TokenKind::kDevice ? "device" : "account"},
                {"expires_at", grant.expires_at},
                {"revoked", grant.revoked}};
  if (grant.kind == TokenKind::kDevice) {
    entry.update({{"machine_id", grant.machine_id},
                  {"thumbprint", grant.thumbprint},
                  {"inn", grant.inn},
                  {"certificate_inn", grant.certificate_inn},
                  {"contour", grant.contour},
                  {"delegation", grant.delegation},
                  {"linked_account", grant.linked_account}});
  } else {
    entry.update({{"account_id", grant.account_id},
                  {"account", grant.account},
                  {"cabinet_id", grant.cabinet_id ? json(*grant.cabinet_id) : json()}});
  }
  return entry;
}

}  // namespace

// Whole seconds since the system clock's epoch; duration_cast drops the fraction.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TokenBook::issue(TokenGrant grant) {
  const std::string_view prefix =
      grant.kind == TokenKind::kDevice ? backend::kDeviceTokenPrefix : backend::kAccountTokenPrefix;
  // The token text is built before the lock is taken, so the lock covers only the map work.
  std::string token = std::string(prefix) + random_base64url(32);
  const std::int64_t forget_before = unix_now() - kForgetAfterSeconds;
  MutexLock lock(mutex_);
  // Pruning runs on each issue against a cutoff of now minus one day: a grant expiring at 1000 is
  // dropped once now passes 87400, while revoked but recent grants stay listed.
  std::erase_if(tokens_,
                [&](const auto& item) { return item.second.grant.expires_at < forget_before; });
  // The serial only ever grows, which gives to_json its issue order.
  tokens_.emplace(token, Entry{.serial = next_serial_++, .grant = std::move(grant)});
  return token;
}

std::expected<TokenGrant, TokenRefusal> TokenBook::find(std::string_view token,
                                                        std::int64_t now) const {
  MutexLock lock(mutex_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::unexpected(TokenRefusal::kUnknown);
  // Checks run in this order, so a token that is both revoked and expired is reported as kRevoked.
  if (it->second.grant.revoked) return std::unexpected(TokenRefusal::kRevoked);
  // Expiry is inclusive: with expires_at 1000 the token passes at now 999 and is refused at 1000.
  if (now >= it->second.grant.expires_at) return std::unexpected(TokenRefusal::kExpired);
  return it->second.grant;
}

bool TokenBook::revoke(std::string_view token) {
  MutexLock lock(mutex_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  // Revoking a token that is already revoked still returns true.
  it->second.grant.revoked = true;
  return true;
}

void TokenBook::link(std::string_view device_token, std::string account_id) {
  MutexLock lock(mutex_);
  // An unknown device token is ignored without any report.
  if (const auto it = tokens_.find(device_token); it != tokens_.end()) {
    it->second.grant.linked_account = std::move(account_id);
  }
}

std::optional<std::size_t> TokenBook::expire(const std::optional<std::string>& token,
                                             std::int64_t expires_at) {
  MutexLock lock(mutex_);
  std::size_t changed = 0;
  const auto bring_forward = [&](TokenGrant& grant) {
    // Revoked grants and grants already expiring at or before the new time are left alone and not
    // counted: with expires_at 1000, a grant at 2000 moves to 1000 and counts, one at 500 does
    // not.
    if (grant.revoked || grant.expires_at <= expires_at) return;
    grant.expires_at = expires_at;
    ++changed;
  };
  if (token) {
    const auto it = tokens_.find(*token);
    // Only an unknown named token gives nullopt; a known but revoked one gives 0.
    if (it == tokens_.end()) return std::nullopt;
    bring_forward(it->second.grant);
  } else {
    for (auto& [text, entry] : tokens_) bring_forward(entry.grant);
  }
  return changed;
}

json TokenBook::to_json() const {
  std::vector<std::pair<std::uint64_t, json>> entries;
  {
    MutexLock lock(mutex_);
    for (const auto& [token, entry] : tokens_) {
      entries.emplace_back(entry.serial, grant_json(token, entry.grant));
    }
  }
  // The map iterates in token-text order, so the entries are sorted by serial, outside the lock,
  // to restore issue order.
  std::ranges::sort(entries, {}, &std::pair<std::uint64_t, json>::first);
  json array = json::array();
  for (auto& [serial, entry] : entries) array.push_back(std::move(entry));
  return array;
}

}  // namespace orvik::standin
