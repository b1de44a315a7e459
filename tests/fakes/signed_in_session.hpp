#pragma once

// A certificate session that is logged in with a certificate and contour the test sets and changes
// (a change is what signing in with another certificate looks like to the rest of the program).
// Thread contract: every member is safe from any thread.

#include <cstddef>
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

  // The next snapshot still shows the login in force; right after it the session is logged in as
  // `thumbprint` with `contour` and `token`: a sign-in with another certificate that lands just
  // after someone looked.
  void sign_in_after_next_snapshot(std::string thumbprint, std::string contour, std::string token)
      LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    next_login_ = Login{std::move(thumbprint), std::move(contour), std::move(token)};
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
    ++snapshots_;
    session::SessionState state;
    if (!thumbprint_.empty()) {
      state.token = token_;
      state.thumbprint = thumbprint_;
      state.contour = contour_;
    }
    if (next_login_) {
      thumbprint_ = std::move(next_login_->thumbprint);
      contour_ = std::move(next_login_->contour);
      token_ = std::move(next_login_->token);
      next_login_.reset();
    }
    return state;
  }
  bool is_logged_in() const override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return !thumbprint_.empty();
  }
  // How many snapshots have been taken.
  [[nodiscard]] std::size_t snapshots() const LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return snapshots_;
  }
  std::string verified_thumbprint() const override LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return thumbprint_;
  }
  session::Remembered read_remembered() const override { return {}; }

 private:
  struct Login {
    std::string thumbprint;
    std::string contour;
    std::string token;
  };
  mutable Mutex mutex_;
  // Mutable: the snapshot that a scheduled sign-in follows makes it happen.
  mutable std::string thumbprint_ GUARDED_BY(mutex_);
  mutable std::string contour_ GUARDED_BY(mutex_);
  mutable std::string token_ GUARDED_BY(mutex_);
  mutable std::optional<Login> next_login_ GUARDED_BY(mutex_);
  mutable std::size_t snapshots_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvik::testing
