#pragma once

// A certificate session for tests that only need its token.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace orvik::testing {

// A certificate session (logged out, nothing remembered, connecting fails) whose token lookup
// gives what the test chose.
class FixedSession final : public session::Session {
 public:
  explicit FixedSession(std::expected<std::string, std::string> token) : token_(std::move(token)) {}
  std::expected<std::string, std::string> current_token() override { return token_; }
  std::expected<void, session::LoginError> connect(std::string_view,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) override {
    return std::unexpected(session::LoginError{"not in this test", "login_failed"});
  }
  void logout() override {}
  bool resume() override { return false; }
  session::SessionState snapshot() const override { return {}; }
  bool is_logged_in() const override { return false; }
  std::string verified_thumbprint() const override { return {}; }
  session::Remembered read_remembered() const override { return {}; }

 private:
  std::expected<std::string, std::string> token_;
};

}  // namespace orvik::testing
