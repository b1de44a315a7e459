#pragma once

// The certificate session manager: the device session token of the certificate login, its renewal
// by a new login shortly before it expires, the resume of the last login at start-up from the
// remembered-certificate file, and logout. It exists only when no API token is configured.
//
// Thread contract: any thread may call any operation. Two locks: the login lock, held for a whole
// connect, renewal or logout (backend calls and signing included: logins never overlap), and the
// session lock, held only to copy or update the state. The login lock is always taken first; the
// session lock is never held while waiting for the login lock, nor across a network call or a
// signature.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/login_post.hpp"
#include "common/mutex.hpp"
#include "platform/certificate_store.hpp"
#include "session/session.hpp"
#include "session/session_state.hpp"

namespace orvik::backend {
class BackendClient;
}
namespace orvik::certificates {
class CertificateProvider;
}

namespace orvik::session {

// Seconds since the Unix epoch, as a real number.
using UnixClock = std::function<double()>;

struct SessionConfig {
  // The sign-in exchanges (plain posts, no token); outlives the session manager.
  const backend::BackendClient* backend = nullptr;
  // The remembered-certificate file; none: nothing is remembered.
  std::optional<std::filesystem::path> remembered_file;
  std::shared_ptr<const certificates::CertificateProvider> certificates;
  UnixClock clock;             // empty: the system clock
};

namespace session_messages {
inline constexpr std::string_view kUnknownContour = "Неизвестный контур.";
inline constexpr std::string_view kOrganizationInn = "Укажите ИНН организации-доверителя.";
inline constexpr std::string_view kInventoryUnavailable =
    "Не удалось прочитать сертификаты. Проверьте КриптоПро и подключите носитель электронной "
    "подписи.";
inline constexpr std::string_view kCertificateNotFound =
    "Сертификат не найден. Вставьте носитель с электронной подписью и обновите список.";
inline constexpr std::string_view kKeyMissing =
    "Ключ не найден. Подключите носитель с ЭЦП и проверьте сертификат в КриптоПро.";
inline constexpr std::string_view kCarrierMissing =
    "Вставьте ЭЦП: носитель не подключён или был извлечён. Затем повторите подключение.";
inline constexpr std::string_view kSigningUnavailable =
    "Не удалось использовать электронную подпись. Проверьте носитель и КриптоПро. Подключение не "
    "завершено.";
inline constexpr std::string_view kNotCompleted = " Подключение не завершено.";
inline constexpr std::string_view kConnectCertificate = "Подключите сертификат.";
inline constexpr std::string_view kCertificateGone =
    "Сертификат отключён или срок его действия закончился. Подключите его и запустите приложение "
    "снова.";
}  // namespace session_messages

// A renewal is due when the token expires within this many seconds.
inline constexpr double kRenewalMargin = 60.0;

class SessionManager final : public Session {
 public:
  explicit SessionManager(SessionConfig config);
  ~SessionManager() override = default;

  // The session token, renewed first by a new login when it expires within 60 seconds; empty when
  // logged out. A failed renewal leaves the old token in place and gives its message; the next call
  // tries again.
  [[nodiscard]] std::expected<std::string, std::string> current_token() override
      LOCKS_EXCLUDED(login_mutex_, session_mutex_);

  // Connects with the certificate `thumbprint` (any case, spaces allowed), an optional contour
  // ("prod" or "sandbox") and an optional organisation INN (10 or 12 digits): checks the request,
  // finds the certificate, resets the session and logs in. Failures are recorded as the last error
  // (except the request checks, which change nothing).
  [[nodiscard]] std::expected<void, LoginError> connect(
      std::string_view thumbprint, const std::optional<std::string>& contour,
      const std::optional<std::string>& organization_inn) override
      LOCKS_EXCLUDED(login_mutex_, session_mutex_);

  // Ends the session; the last error and the remembered file stay.
  void logout() override LOCKS_EXCLUDED(login_mutex_, session_mutex_);

  // The start-up resume: connects again with the remembered certificate. True when logged in; a
  // failure leaves no last error behind.
  [[nodiscard]] bool resume() override LOCKS_EXCLUDED(login_mutex_, session_mutex_);

  [[nodiscard]] SessionState snapshot() const override LOCKS_EXCLUDED(session_mutex_);
  [[nodiscard]] bool is_logged_in() const override LOCKS_EXCLUDED(session_mutex_);
  [[nodiscard]] std::string verified_thumbprint() const override LOCKS_EXCLUDED(session_mutex_);
  void record_error(const LoginError& error) LOCKS_EXCLUDED(session_mutex_);
  // The remembered certificate; empty when there is no file or no file path.
  [[nodiscard]] Remembered read_remembered() const override;

 private:
  // The challenge exchange for a listed certificate, with the requested contour and organisation
  // INN of the session state. A failure leaves the session state as it was.
  [[nodiscard]] std::expected<void, LoginError> login(const std::string& thumbprint)
      EXCLUSIVE_LOCKS_REQUIRED(login_mutex_) LOCKS_EXCLUDED(session_mutex_);
  // The steps of connect under the login lock: find the certificate, reset the session, log in.
  [[nodiscard]] std::expected<void, LoginError> find_and_login(
      std::string_view thumbprint, const std::optional<std::string>& contour,
      const std::optional<std::string>& organization_inn) EXCLUSIVE_LOCKS_REQUIRED(login_mutex_)
      LOCKS_EXCLUDED(session_mutex_);
  [[nodiscard]] std::expected<std::vector<platform::CertificateListing>, platform::ComError>
  list_certificates() const;
  [[nodiscard]] std::expected<void, std::string> renew() EXCLUSIVE_LOCKS_REQUIRED(login_mutex_)
      LOCKS_EXCLUDED(session_mutex_);
  [[nodiscard]] bool needs_renewal() const LOCKS_EXCLUDED(session_mutex_);
  void remember(const std::string& text) const;

  // Constant after construction.
  const SessionConfig config_;

  Mutex login_mutex_;  // no data: serialises connect, renewal and logout
  mutable Mutex session_mutex_;
  SessionState state_ GUARDED_BY(session_mutex_);
};

}  // namespace orvik::session
