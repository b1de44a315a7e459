#pragma once

// Certificate login of a workstation: POST /api/device/login/start hands out a challenge for a
// certificate (single use, two minutes), POST /api/device/login/finish takes the CAdES-BES
// signature of that challenge, checks it against the signing CA, the certificate's thumbprint,
// the contour and the organisation (a power of attorney when the organisation is not the
// certificate holder's) and answers a device session token.
// Thread contract: after construction, start() and finish() may run on any number of threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cades_verify.hpp"
#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

class Router;
class SignInPolicy;
class TokenBook;

inline constexpr std::int64_t kChallengeSeconds = 120;

class DeviceLogin {
 public:
  // Without a verifier (no --signing-ca) every finish is answered 503.
  DeviceLogin(std::optional<CadesVerifier> verifier, TokenBook& tokens, SignInPolicy& policy)
      : verifier_(std::move(verifier)), tokens_(tokens), policy_(policy) {}
  DeviceLogin(const DeviceLogin&) = delete;
  DeviceLogin& operator=(const DeviceLogin&) = delete;

  [[nodiscard]] Answer start(const Request& request) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Answer finish(const Request& request) LOCKS_EXCLUDED(mutex_);

 private:
  struct Challenge {
    std::string data;
    std::string machine_id;
    std::string thumbprint;
    std::optional<std::string> contour;
    std::optional<std::string> organization_inn;
    std::int64_t expires_at = 0;
  };
  [[nodiscard]] Answer start_checked(const Request& request) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Answer finish_checked(const Request& request) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<Challenge> take_challenge(const std::string& id)
      LOCKS_EXCLUDED(mutex_);

  const std::optional<CadesVerifier> verifier_;
  TokenBook& tokens_;
  SignInPolicy& policy_;

  Mutex mutex_;
  std::map<std::string, Challenge> challenges_ GUARDED_BY(mutex_);
};

// POST /api/device/login/start and /api/device/login/finish.
void add_device_login_routes(Router& routes, DeviceLogin& login);

}  // namespace orvik::standin
