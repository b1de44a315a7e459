/*
 * Serves the local sign-in routes and the browser's callback page. Each handler reads a small JSON
 * body of its own limit, acts on services.account, and answers with JSON. Login, logout and the
 * external logout all wake the signer and answer with the account's state object. Certificate
 * login and logout first end any scanning session. The external sign-in starts with a POST here
 * and ends in finish_sign_in_page, which answers with an HTML page instead of JSON.
 */
#include "gate/sign_in_routes.hpp"

#include "account/account.hpp"
#include "account/external_sign_in.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/event.hpp"
#include "gate/gate.hpp"
#include "gate/responses.hpp"
#include "gate/scanner_routes.hpp"
#include "session/certificate_list.hpp"
#include "session/session.hpp"
#include "trace/trace.hpp"

namespace orvik::gate {
namespace {

using nlohmann::json;

// Body limits in bytes; a larger body fails read_json_body, and the handler then answers 400.
constexpr std::size_t kLoginBodyLimit = 4096;
constexpr std::size_t kOauthStartBodyLimit = 1024;

constexpr std::string_view kBadLoginRequest = "Неверный запрос подключения.";
constexpr std::string_view kTokenMode =
    "Это рабочее место подключено ключом доступа, сертификат выбирать не нужно.";

// Absent or null optional members stay std::nullopt.
struct LoginRequest {
  std::string thumbprint;
  std::optional<std::string> contour;
  std::optional<std::string> organization_inn;
};

// A text member that may be absent or null.
bool read_optional_text(const json& body, const char* name, std::optional<std::string>& out) {
  const auto it = body.find(name);
  // Absent and null both count as "not given" and leave `out` untouched; only a present non-string
  // member fails.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Only "thumbprint" (a text), "contour" and "organization_inn" (texts, absent or null).
std::optional<LoginRequest> login_request(const std::optional<json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  // Any member outside the three known names rejects the whole request, so
  // {"thumbprint":"x","extra":1} is a 400.
  for (const auto& [name, value] : body->items()) {
    if (name != "thumbprint" && name != "contour" && name != "organization_inn") {
      return std::nullopt;
    }
  }
  LoginRequest request;
  const auto thumbprint = body->find("thumbprint");
  // The thumbprint must be present and a string; an empty string still passes here.
  if (thumbprint == body->end() || !thumbprint->is_string()) return std::nullopt;
  request.thumbprint = thumbprint->get<std::string>();
  if (!read_optional_text(*body, "contour", request.contour) ||
      !read_optional_text(*body, "organization_inn", request.organization_inn)) {
    return std::nullopt;
  }
  return request;
}

GateResponse state_answer(GateServices& services) {
  return json_response(200, account::state_object(services.account));
}

GateResponse login(Gate&, GateServices& services, const GateRequest& request,
                   RequestChannel& channel) {
  const auto parsed = login_request(read_json_body(request, channel, kLoginBodyLimit));
  if (!parsed) return json_error(400, kBadLoginRequest);
  // The scanning session ends before the token-mode check, so even a 409 answer stops the scanner.
  end_scanning_session(services);
  session::Session* const session = services.account.session;
  // Without a session object the workplace is in access-key mode, and certificate login answers
  // 409.
  if (!session) return json_error(409, kTokenMode);
  // The cache is cleared before connecting, so the connect attempt and any later certificate list
  // see fresh key status.
  services.account.certificates.clear_key_status_cache();
  auto connected = session->connect(parsed->thumbprint, parsed->contour, parsed->organization_inn);
  if (!connected) {
    const auto& error = connected.error();
    // An empty error code is reported as "login_failed", so the answer always carries a code.
    return json_error(401, error.message, error.code.empty() ? "login_failed" : error.code);
  }
  // Linking and waking the signer happen only after a successful connect.
  account::link_account(services.account);
  services.account.signer_wake.signal();
  return state_answer(services);
}

GateResponse logout(Gate&, GateServices& services, const GateRequest&, RequestChannel&) {
  end_scanning_session(services);
  // In access-key mode there is no session to log out; the answer is still the state object with
  // 200.
  if (services.account.session) services.account.session->logout();
  services.account.signer_wake.signal();
  return state_answer(services);
}

GateResponse oauth_start(Gate& gate, GateServices& services, const GateRequest& request,
                         RequestChannel& channel) {
  const auto body = read_json_body(request, channel, kOauthStartBodyLimit);
  std::string provider;
  // A missing body, a non-object or a non-string "provider" leaves provider empty, and
  // start_external_sign_in decides what that means; its error text becomes a 400.
  if (body && body->is_object() && body->contains("provider") && (*body)["provider"].is_string()) {
    provider = (*body)["provider"].get<std::string>();
  }
  // The gate's port and clock go to the account code; the clock lambda holds a reference to
  // `gate`.
  const auto started = account::start_external_sign_in(services.account, provider, gate.port(),
                                                      [&gate] { return gate.now(); });
  if (!started) return json_error(400, started.error());
  return json_response(200, json{{"ok", true}});
}

GateResponse oauth_logout(Gate&, GateServices& services, const GateRequest&, RequestChannel&) {
  account::logout_account(services.account);
  services.account.signer_wake.signal();
  return state_answer(services);
}

}  // namespace

// Each entry pairs a path and a method with a handler that takes the gate, services, request and
// channel.
std::vector<LocalRoute> sign_in_routes() {
  return {
      {"/local/state", "GET",
       [](Gate&, GateServices& services, const GateRequest&, RequestChannel&) {
         return state_answer(services);
       }},
      {"/local/login", "POST", &login},
      {"/local/logout", "POST", &logout},
      {"/local/certificates", "GET",
       [](Gate&, GateServices& services, const GateRequest&, RequestChannel&) {
         return json_response(200, session::certificate_list(services.account.certificates, services.account.session,
                                                   services.settings_directory));
       }},
      {"/local/oauth/start", "POST", &oauth_start},
      {"/local/oauth/logout", "POST", &oauth_logout},
  };
}

GateResponse finish_sign_in_page(Gate& gate, GateServices& services, const GateRequest& request) {
  using namespace account::sign_in_messages;
  trace("oauth callback");
  // The "code" query value goes straight to the account code; any failure becomes a 400 page that
  // shows the error text under kFailedTitle.
  const auto finished =
      account::finish_external_sign_in(services.account, request.query_value("code"), gate.now());
  if (!finished) return page_response(400, kFailedTitle, finished.error());
  return page_response(200, kDoneTitle, kDoneMessage);
}

}  // namespace orvik::gate
