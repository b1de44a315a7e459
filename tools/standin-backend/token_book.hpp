#pragma once

// The tokens the stand-in has issued: device session tokens of certificate logins and account
// tokens of external sign-ins, with what each was issued for. A token is refused once it is past
// its expiry or revoked; tests may bring an expiry forward through the control API.
// Thread contract: all members may be called from any thread at once.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.hpp"

namespace orvik::standin {

enum class TokenKind { kDevice, kAccount };

struct TokenGrant {
  TokenKind kind = TokenKind::kDevice;
  std::int64_t expires_at = 0;  // Unix seconds; the token is refused from this second on
  bool revoked = false;
  // Device tokens: the workstation and the certificate session.
  std::string machine_id;
  std::string thumbprint;
  std::string inn;              // the organisation the session works for
  std::string certificate_inn;  // the certificate holder's organisation
  std::string organization;     // the holder's organisation name from the certificate
  std::string contour;          // empty when none was asked for
  nlohmann::json delegation;    // null without a power of attorney
  std::string linked_account;   // account id linked to this session, or empty
  // Account tokens: the external account.
  std::string account_id;
  nlohmann::json account;  // the description handed to the program
  std::optional<std::int64_t> cabinet_id;
};

enum class TokenRefusal { kUnknown, kExpired, kRevoked };

class TokenBook {
 public:
  TokenBook() = default;
  TokenBook(const TokenBook&) = delete;
  TokenBook& operator=(const TokenBook&) = delete;

  // A new token for the grant: the prefix of its kind, then 43 random base64url characters.
  [[nodiscard]] std::string issue(TokenGrant grant) LOCKS_EXCLUDED(mutex_);

  // The grant of a token that is known, unrevoked and unexpired at `now`.
  [[nodiscard]] std::expected<TokenGrant, TokenRefusal> find(std::string_view token,
                                                             std::int64_t now) const
      LOCKS_EXCLUDED(mutex_);

  // Revokes a token; false when it is unknown.
  bool revoke(std::string_view token) LOCKS_EXCLUDED(mutex_);

  // Records that the device session `device_token` is linked with the account `account_id`.
  void link(std::string_view device_token, std::string account_id) LOCKS_EXCLUDED(mutex_);

  // Makes `token` (or, without one, every unrevoked token) expire at `expires_at` unless it
  // expires earlier already. The number of tokens changed; nullopt when `token` is unknown.
  [[nodiscard]] std::optional<std::size_t> expire(const std::optional<std::string>& token,
                                                  std::int64_t expires_at) LOCKS_EXCLUDED(mutex_);

  // An array of every token with its grant, in issue order.
  [[nodiscard]] nlohmann::json to_json() const LOCKS_EXCLUDED(mutex_);

 private:
  struct Entry {
    std::uint64_t serial;
    TokenGrant grant;
  };
  mutable Mutex mutex_;
  std::map<std::string, Entry, std::less<>> tokens_ GUARDED_BY(mutex_);
  std::uint64_t next_serial_ GUARDED_BY(mutex_) = 0;
};

// Unix seconds now.
[[nodiscard]] std::int64_t unix_now();

}  // namespace orvik::standin
