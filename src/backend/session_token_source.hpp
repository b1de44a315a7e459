#pragma once

// Where backend calls get the certificate session's bearer token. The session manager implements
// it.

#include <expected>
#include <string>

namespace orvik::backend {

class SessionTokenSource {
 public:
  SessionTokenSource() = default;
  virtual ~SessionTokenSource() = default;
  SessionTokenSource(const SessionTokenSource&) = delete;
  SessionTokenSource& operator=(const SessionTokenSource&) = delete;

  // The current session token, renewed first when it is about to expire; empty when logged out. The
  // error is a message for the user (the renewal failed).
  [[nodiscard]] virtual std::expected<std::string, std::string> current_token() = 0;
};

}  // namespace orvik::backend
