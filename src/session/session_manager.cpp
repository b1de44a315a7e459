/*
 * Implements the certificate session. Its state is read and written under the session lock, while
 * connect, renewal and logout run under the login lock. current_token renews a token close to
 * expiry by checking that the certificate is still listed and then repeating the whole login.
 * resume reads the remembered-certificate file and goes through connect, and each successful login
 * writes that file again. This way the certificate, contour and organisation INN of the last login
 * carry over to the next start.
 */
#include "session/session_manager.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "certificates/certificate_provider.hpp"
#include "common/files.hpp"
#include "platform/files.hpp"
#include "trace/trace.hpp"

namespace orvik::session {
namespace {

// Gives fractional seconds since the epoch, the unit UnixClock expects.
double system_unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

SessionConfig with_defaults(SessionConfig config) {
  // An empty clock becomes the system clock, so config_.clock() can be called without a check.
  if (!config.clock) config.clock = &system_unix_now;
  return config;
}

}  // namespace

SessionManager::SessionManager(SessionConfig config) : config_(with_defaults(std::move(config))) {}

SessionState SessionManager::snapshot() const {
  MutexLock lock(session_mutex_);
  return state_;
}

bool SessionManager::is_logged_in() const {
  MutexLock lock(session_mutex_);
  return state_.logged_in();
}

std::string SessionManager::verified_thumbprint() const {
  MutexLock lock(session_mutex_);
  return state_.thumbprint;
}

void SessionManager::record_error(const LoginError& error) {
  MutexLock lock(session_mutex_);
  state_.last_error_message = error.message;
  state_.last_error_code = error.code;
}

bool SessionManager::needs_renewal() const {
  MutexLock lock(session_mutex_);
  // A renewal is due when the expiry is within 60 s or already past. With now at 1000, expires_at
  // 1060 is due and 1061 is not.
  return static_cast<double>(state_.expires_at) <= config_.clock() + kRenewalMargin;
}

std::expected<std::string, std::string> SessionManager::current_token() {
  // Being logged out is not an error; the caller gets an empty token.
  if (!is_logged_in()) return std::string();
  if (needs_renewal()) {
    MutexLock login_lock(login_mutex_);
    // Another thread may have renewed the session while this one waited for the login lock.
    if (needs_renewal()) {
      if (auto renewed = renew(); !renewed) return std::unexpected(std::move(renewed.error()));
    }
  }
  // A failed renewal returns before this line. Otherwise this returns the stored token, whether or
  // not a renewal was due or another thread renewed it.
  MutexLock lock(session_mutex_);
  return state_.token;
}

std::expected<void, std::string> SessionManager::renew() {
  const std::string thumbprint = verified_thumbprint();
  if (thumbprint.empty())
    return std::unexpected(std::string(session_messages::kConnectCertificate));
  // The store is read again, so a certificate that is no longer listed gives kCertificateGone
  // before any backend call.
  const auto listed = list_certificates();
  if (!listed) return std::unexpected(std::string(session_messages::kInventoryUnavailable));
  const bool present = std::ranges::any_of(
      *listed, [&](const auto& certificate) { return certificate.thumbprint == thumbprint; });
  if (!present) return std::unexpected(std::string(session_messages::kCertificateGone));
  if (auto logged_in = login(thumbprint); !logged_in) {
    // Only the message is passed on, and the error code is dropped.
    return std::unexpected(std::move(logged_in.error().message));
  }
  return {};
}

std::expected<std::vector<platform::CertificateListing>, platform::ComError>
SessionManager::list_certificates() const {
  if (!config_.certificates)
    return std::unexpected(platform::ComError{"no certificate store", {}, {}});
  return config_.certificates->list_certificates();
}

void SessionManager::logout() {
  // The login lock comes first, as everywhere else, so logout waits for any connect or renewal in
  // progress, and that login cannot restore the session afterwards.
  MutexLock login_lock(login_mutex_);
  MutexLock lock(session_mutex_);
  SessionState cleared;
  // Only the last error is carried into the new state; the token, thumbprint and everything else
  // are cleared.
  cleared.last_error_message = std::move(state_.last_error_message);
  cleared.last_error_code = std::move(state_.last_error_code);
  state_ = std::move(cleared);
}

Remembered SessionManager::read_remembered() const {
  // A missing path or an unreadable file gives an empty Remembered, which resume treats as nothing
  // to resume.
  if (!config_.remembered_file) return {};
  const auto text = read_file(*config_.remembered_file);
  if (!text) return {};
  return parse_remembered(*text);
}

bool SessionManager::resume() {
  trace("resume begins");
  const Remembered remembered = read_remembered();
  bool resumed = false;
  if (!remembered.thumbprint.empty()) {
    // The resume goes through connect, so the request checks, the login lock and the error
    // recording apply just as for an operator's connect.
    resumed =
        connect(remembered.thumbprint, remembered.contour, remembered.organization_inn).has_value();
    // A failed resume shows the operator no error: nobody asked for this login.
    if (!resumed) record_error({});
  }
  trace("resume ends: {}", resumed);
  return resumed;
}

// Replaced whole, so a crash never leaves half a thumbprint behind. Failures are ignored: the
// session works without the file.
void SessionManager::remember(const std::string& text) const {
  if (!config_.remembered_file) return;
  const std::filesystem::path& file = *config_.remembered_file;
  // The result of creating the directory is not checked, and the file is replaced even if that
  // step fails.
  if (file.has_parent_path()) (void)platform::create_private_directories(file.parent_path());
  (void)platform::replace_private_file(file, text);
}

}  // namespace orvik::session
