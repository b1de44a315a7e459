#pragma once

// The certificate session as the rest of the program sees it: the bearer token of backend calls,
// connecting with a certificate, logout, the start-up resume and the state the window shows. The
// session manager is the program's implementation; tests put fakes in.
// Thread contract: any thread may call any operation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/login_post.hpp"
#include "session/session_state.hpp"

namespace orvik::session {

using backend::LoginError;

class Session {
 public:
  Session() = default;
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session token, renewed first when it is about to expire; empty when logged out. The error
  // is a message for the user (the renewal failed).
  [[nodiscard]] virtual std::expected<std::string, std::string> current_token() = 0;

  // Connects with the certificate `thumbprint`, an optional contour and organisation INN.
  [[nodiscard]] virtual std::expected<void, LoginError> connect(
      std::string_view thumbprint, const std::optional<std::string>& contour,
      const std::optional<std::string>& organization_inn) = 0;

  // Ends the session; the last error and the remembered certificate stay.
  virtual void logout() = 0;

  // Connects again with the remembered certificate. True when logged in.
  [[nodiscard]] virtual bool resume() = 0;

  [[nodiscard]] virtual SessionState snapshot() const = 0;
  [[nodiscard]] virtual bool is_logged_in() const = 0;
  [[nodiscard]] virtual std::string verified_thumbprint() const = 0;
  // The remembered certificate; empty when nothing is remembered.
  [[nodiscard]] virtual Remembered read_remembered() const = 0;
};

}  // namespace orvik::session
