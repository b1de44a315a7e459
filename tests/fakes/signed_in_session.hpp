#pragma once

// A certificate session that is logged in with a certificate and contour the test sets and changes
// (a change is what signing in with another certificate looks like to the rest of the program).
// Thread contract: every member is safe from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.hpp"
#include "session/session.hpp"

namespace orvik::testing {

class SignedInSession final : public session::Session {
 public:
  SignedInSession(std::string thumbprint, std::string contour, std::string token = "workstation-key-for-the-scanner-tests-0123")
      : thumbprint_(std::move(thumbprint)), contour_(std::move(contour)), token_(std::move(token)) {}

  // Logged in as `thumbprint` with `contour`; an empty thumbprint is logged out.
  void sign_in_as(std::string thumbprint, std::string contour) LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    thumbprint_ = std::move(thumbprint);
    contour_ = std::move(contour);
  }

  std::expected<std::string, std::string> current_token() override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return thumbprint_.empty() ? std::string() : token_;
  }
  std::expected<void, session::LoginError> connect(std::string_view,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) override {
    return std::unexpected(session::LoginError{"not in this test", "login_failed"});
  }
  void logout() override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    thumbprint_.clear();
  }
  bool resume() override { return is_logged_in(); }
  session::SessionState snapshot() const override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    session::SessionState state;
    if (!thumbprint_.empty()) {
      state.token = token_;
      state.thumbprint = thumbprint_;
      state.contour = contour_;
    }
    return state;
  }
  bool is_logged_in() const override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return !thumbprint_.empty();
  }
  std::string verified_thumbprint() const override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return thumbprint_;
  }
  session::Remembered read_remembered() const override { return {}; }

 private:
  mutable Mutex mutex_;
  std::string thumbprint_ GUARDED_BY(mutex_);
  std::string contour_ GUARDED_BY(mutex_);
  const std::string token_;
};

}  // namespace orvik::testing
