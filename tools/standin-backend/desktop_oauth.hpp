#pragma once

// External sign-in of a desktop program (OAuth 2.0 authorisation code with PKCE S256):
// POST /api/oauth/desktop/start {"provider", "port", "challenge"} answers the provider's
// authorisation address, which redirects back to the program's callback
// http://127.0.0.1:{port}/local/oauth/done; POST /api/oauth/desktop/finish {"code", "verifier"}
// answers an account token. Tests cannot reach the providers, so authorize() plays the provider's
// page: it takes the authorisation address's query and gives the redirect with a fresh code.
// Thread contract: after construction every member may run on any number of threads.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

class Router;
class SignInPolicy;
class TokenBook;

// A start, and the code it leads to, are good for ten minutes.
inline constexpr std::int64_t kOauthSeconds = 600;

class DesktopOauth {
 public:
  DesktopOauth(TokenBook& tokens, SignInPolicy& policy) : tokens_(tokens), policy_(policy) {}
  DesktopOauth(const DesktopOauth&) = delete;
  DesktopOauth& operator=(const DesktopOauth&) = delete;

  [[nodiscard]] Answer start(const Request& request) LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Answer finish(const Request& request) LOCKS_EXCLUDED(mutex_);

  // The provider's decision on the authorisation address whose query is `query`: the redirect
  // address to the program's callback, with a fresh code (or, when `deny`, the error
  // access_denied and no code). Each start can be decided once. The error is an answer for the
  // control API.
  [[nodiscard]] std::expected<std::string, Answer> authorize(std::string_view query, bool deny)
      LOCKS_EXCLUDED(mutex_);

 private:
  struct Pending {
    std::string provider;
    std::string redirect_uri;
    std::string challenge;
    std::int64_t expires_at = 0;
  };
  struct Grant {
    std::string provider;
    std::string challenge;
    std::int64_t expires_at = 0;
  };
  [[nodiscard]] Answer finish_checked(const Request& request) LOCKS_EXCLUDED(mutex_);

  TokenBook& tokens_;
  SignInPolicy& policy_;

  Mutex mutex_;
  std::map<std::string, Pending> pending_ GUARDED_BY(mutex_);  // by state
  std::map<std::string, Grant> codes_ GUARDED_BY(mutex_);      // by code
};

// POST /api/oauth/desktop/start and /api/oauth/desktop/finish.
void add_desktop_oauth_routes(Router& routes, DesktopOauth& oauth);

}  // namespace orvik::standin
