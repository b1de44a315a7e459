// The certificate login: connect (the operator's request, or the resume at start-up) and the
// challenge exchange it shares with the renewal.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "backend/backend_client.hpp"
#include "backend/token_forms.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/json_numbers.hpp"
#include "config/settings.hpp"
#include "session/session_manager.hpp"
#include "session/signing_errors.hpp"
#include "trace/trace.hpp"

namespace orvik::session {
namespace {

using nlohmann::json;

// This is the failure for any start or finish answer that cannot be accepted. Its code is left
// empty, and on the connect path find_and_login fills empty codes in.
LoginError verify_failure() {
  return LoginError{std::string(backend::login_messages::kVerify), {}};
}

// Gives an empty string when the member is absent or not a string, so a malformed answer leaves
// empty session fields instead of throwing.
std::string text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Accepted {
  std::string token;
  std::int64_t expires_at = 0;
};

// The acceptance checks of a finish answer; any failure is the verification message.
std::optional<Accepted> accept_finish(const json& start, const json& finish,
                                      const std::string& thumbprint,
                                      const std::optional<std::string>& organization_inn,
                                      double now) {
  if (!finish.is_object()) return std::nullopt;
  // Only JSON true passes; a missing member, false, 1 or "true" all fail.
  if (finish.value("certificate_verified", json()) != json(true)) return std::nullopt;
  const json answered_thumbprint = finish.value("thumbprint", json());
  // The answer must name the same certificate that signed the challenge.
  if (!answered_thumbprint.is_string() || answered_thumbprint.get<std::string>() != thumbprint) {
    return std::nullopt;
  }
  // The contour must be absent from both answers or equal in both, so a finish that adds, drops or
  // changes the contour is rejected.
  if (finish.contains("contour") != start.contains("contour")) return std::nullopt;
  if (finish.contains("contour") && finish["contour"] != start["contour"]) return std::nullopt;
  // When an organisation INN was requested, the "inn" of the finish answer must be exactly that
  // string.
  if (organization_inn && finish.value("inn", json()) != json(*organization_inn)) {
    return std::nullopt;
  }
  const json token = finish.value("token", json());
  if (!token.is_string()) return std::nullopt;
  const std::string& text = token.get_ref<const std::string&>();
  // The token must start with the device-token prefix and pass is_header_safe, because it becomes
  // the bearer token of later calls.
  if (text.size() < backend::kDeviceTokenPrefix.size() ||
      !text.starts_with(backend::kDeviceTokenPrefix) || !backend::is_header_safe(text)) {
    return std::nullopt;
  }
  const auto expires_at = json_int64(finish.value("expires_at", json()));
  // expires_at must be an integer strictly later than now + 60 s. With now at 1000, 1060 is
  // rejected and 1061 accepted, so under the <= test of needs_renewal a new token is never already
  // due.
  if (!expires_at || !(static_cast<double>(*expires_at) > now + kRenewalMargin)) {
    return std::nullopt;
  }
  return Accepted{text, *expires_at};
}

}  // namespace

std::expected<void, LoginError> SessionManager::connect(
    std::string_view thumbprint, const std::optional<std::string>& contour,
    const std::optional<std::string>& organization_inn) {
  // The request checks run before the login lock is taken and leave the last error untouched.
  if (contour && *contour != "prod" && *contour != "sandbox") {
    return std::unexpected(LoginError{std::string(session_messages::kUnknownContour), {}});
  }
  if (organization_inn && !config::is_inn(*organization_inn)) {
    return std::unexpected(LoginError{std::string(session_messages::kOrganizationInn), {}});
  }
  MutexLock login_lock(login_mutex_);
  // The previous error is cleared before the attempt, so a success leaves none behind.
  record_error({});

  auto connected = find_and_login(thumbprint, contour, organization_inn);
  if (!connected) record_error(connected.error());
  return connected;
}

std::expected<void, LoginError> SessionManager::find_and_login(
    std::string_view thumbprint, const std::optional<std::string>& contour,
    const std::optional<std::string>& organization_inn) {
  trace("certificates list");
  const auto listed = list_certificates();
  if (!listed) {
    return std::unexpected(
        LoginError{std::string(session_messages::kInventoryUnavailable), "inventory_unavailable"});
  }
  // The requested thumbprint is normalised before it is matched against the listing, and login
  // then receives the listing's own thumbprint string.
  const std::string wanted = platform::normalize_thumbprint(thumbprint);
  const auto found = std::ranges::find(*listed, wanted, &platform::CertificateListing::thumbprint);
  if (found == listed->end()) {
    return std::unexpected(
        LoginError{std::string(session_messages::kCertificateNotFound), "key_missing"});
  }
  {
    // The state is reset before the login, so a failed connect leaves the session logged out,
    // keeping only the requested contour and INN.
    MutexLock lock(session_mutex_);
    state_ = SessionState{};
    state_.requested_contour = contour;
    state_.requested_organization_inn = organization_inn;
  }
  auto logged_in = login(found->thumbprint);
  // An error that arrives without a code is classified by its message text. An error that already
  // carries a code keeps it.
  if (!logged_in && logged_in.error().code.empty()) {
    LoginError& error = logged_in.error();
    error.code = error.message.find("не нашёл пользователя") != std::string::npos
                     ? "participant_not_found"
                     : "login_failed";
  }
  return logged_in;
}

std::expected<void, LoginError> SessionManager::login(const std::string& thumbprint) {
  std::optional<std::string> contour;
  std::optional<std::string> organization_inn;
  {
    // The requested contour and INN are copied out so the network calls run without the session
    // lock. On a renewal these are the values stored by the last connect, so the renewal asks for
    // the same contour and organisation.
    MutexLock lock(session_mutex_);
    contour = state_.requested_contour;
    organization_inn = state_.requested_organization_inn;
  }

  json start_request = {{"machine_id", config_.backend->machine_identity()}, {"thumbprint", thumbprint}};
  if (contour) start_request["contour"] = *contour;
  if (organization_inn) start_request["organization_inn"] = *organization_inn;
  trace("login start");
  auto start =
      backend::login_post(*config_.backend, "/api/device/login/start", start_request);
  if (!start) return std::unexpected(std::move(start.error()));

  trace("login signs");
  const json data = start->value("data", json());
  // The exchange cannot continue without a string to sign and a challenge id.
  if (!data.is_string() || !start->contains("challenge_id")) {
    return std::unexpected(verify_failure());
  }
  auto signature =
      config_.certificates->sign_text(data.get_ref<const std::string&>(), thumbprint, false);
  if (!signature) return std::unexpected(signing_login_error(signature.error()));

  trace("login finish");
  // The challenge id goes back exactly as the start answer gave it, whatever its JSON type.
  auto finish = backend::login_post(
      *config_.backend, "/api/device/login/finish",
      json{{"challenge_id", (*start)["challenge_id"]}, {"signature", *signature}});
  if (!finish) return std::unexpected(std::move(finish.error()));

  trace("login finished");
  const auto accepted =
      accept_finish(*start, *finish, thumbprint, organization_inn, config_.clock());
  // A rejected answer leaves the state untouched, so a session that already exists keeps its
  // token.
  if (!accepted) return std::unexpected(verify_failure());

  std::string remembered;
  {
    // All the fields are written in one locked section, so snapshot never sees a half-updated
    // session.
    MutexLock lock(session_mutex_);
    state_.token = accepted->token;
    state_.expires_at = accepted->expires_at;
    state_.thumbprint = thumbprint;
    state_.inn = text_member(*finish, "inn");
    const auto certificate_inn = finish->find("certificate_inn");
    // When the answer has no string certificate_inn, the organisation inn is used instead.
    state_.certificate_inn = certificate_inn != finish->end() && certificate_inn->is_string()
                                 ? certificate_inn->get<std::string>()
                                 : state_.inn;
    state_.contour = text_member(*finish, "contour");
    state_.delegation = finish->value("delegation", json());
    // The remembered text takes the contour the backend answered but the INN that was requested.
    remembered = remembered_text(thumbprint, state_.contour, state_.requested_organization_inn);
  }
  // The file is written after the session lock is released; the login lock is still held here.
  remember(remembered);
  return {};
}

}  // namespace orvik::session
