#pragma once

// What the stand-in's sign-in desk decides by, and what it counts. Rules: the contours it serves,
// the participants it does not know, the powers of attorney it has registered, token lifetimes and
// the cabinet an external account is bound to. Refusals: a queue set by tests that makes the next
// logins fail with a chosen status and code. Counts: login and external sign-in exchanges.
// Thread contract: all members may be called from any thread at once.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

// A power of attorney: the certificate holder `agent_inn` acts for the organisation
// `principal_inn`. The whole object is handed to the program as "delegation".
struct Delegation {
  std::string principal_inn;
  std::string agent_inn;
  nlohmann::json description;
};

struct SignInRules {
  std::vector<std::string> contours = {"prod", "sandbox"};
  // (INN, contour) pairs the marking system does not know; an empty contour means every contour.
  std::vector<std::pair<std::string, std::string>> unknown_participants;
  std::vector<Delegation> delegations;
  std::int64_t device_token_seconds = 3600;
  std::int64_t account_token_seconds = 3600;
  std::optional<std::int64_t> account_cabinet_id = 201;
};

enum class LoginStage { kStart, kFinish };

enum class SignInCounter {
  kLoginStarts,    // POST /api/device/login/start received
  kLoginFinishes,  // POST /api/device/login/finish received
  kLogins,         // device tokens issued
  kLoginFailures,  // starts or finishes refused
  kOauthStarts,
  kOauthFinishes,
  kOauthSignIns,  // account tokens issued
};
inline constexpr std::size_t kSignInCounters = 7;

class SignInPolicy {
 public:
  SignInPolicy() = default;
  SignInPolicy(const SignInPolicy&) = delete;
  SignInPolicy& operator=(const SignInPolicy&) = delete;

  [[nodiscard]] SignInRules rules() const LOCKS_EXCLUDED(mutex_);
  // Replaces the rules named in `change` ({"contours", "unknown_participants": [{"inn",
  // "contour"?}], "delegations": [{"principal_inn", "agent_inn", ...}], "device_token_seconds",
  // "account_token_seconds", "account_cabinet_id"}); nothing changes when a member is wrong, and
  // the error names it.
  [[nodiscard]] std::expected<void, std::string> change_rules(const nlohmann::json& change)
      LOCKS_EXCLUDED(mutex_);
  void reset_rules() LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] nlohmann::json rules_json() const LOCKS_EXCLUDED(mutex_);

  // Queues a refusal {"times"?: 1, "status": 400..599, "code"?, "error"?, "stage"?: "start" or
  // "finish"}.
  [[nodiscard]] std::expected<void, std::string> add_refusal(const nlohmann::json& refusal)
      LOCKS_EXCLUDED(mutex_);
  void clear_refusals() LOCKS_EXCLUDED(mutex_);
  // The answer of the oldest refusal queued for `stage`, counting it down.
  [[nodiscard]] std::optional<Answer> take_refusal(LoginStage stage) LOCKS_EXCLUDED(mutex_);

  void count(SignInCounter counter) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] nlohmann::json counts_json() const LOCKS_EXCLUDED(mutex_);
  void reset_counts() LOCKS_EXCLUDED(mutex_);

 private:
  struct Refusal {
    LoginStage stage;
    Answer answer;
    std::uint64_t remaining;
  };

  mutable Mutex mutex_;
  SignInRules rules_ GUARDED_BY(mutex_);
  std::vector<Refusal> refusals_ GUARDED_BY(mutex_);
  std::array<std::uint64_t, kSignInCounters> counts_ GUARDED_BY(mutex_){};
};

}  // namespace orvik::standin
