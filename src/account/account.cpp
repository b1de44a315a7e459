/*
 * Carries out the account actions of a workstation through one AccountServices: reporting state,
 * linking the external account, logging out, listing and selecting cabinets, and choosing headers
 * for proxied calls. A null session means token mode, where only the api-token flag says whether
 * there are credentials. The account_cabinet_selected flag is shared between calls.
 * select_account_cabinet sets it, and logout or a failed selection clears it. merged_cabinets and
 * proxy_headers read it, so the outcome of each depends on the last selection. WorkstationTokens
 * chooses a bearer token in the same order: the session first, then the api token, then the
 * external account.
 */
#include "account/account.hpp"

#include <chrono>

#include "backend/backend_client.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/event.hpp"
#include "session/session.hpp"
#include "trace/trace.hpp"

namespace orvik::account {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Largest answer body accepted from each backend call, in bytes.
constexpr std::size_t kLinkBodyLimit = 1'000'000;
constexpr std::size_t kLogoutBodyLimit = 65'536;
constexpr std::size_t kCabinetsBodyLimit = 1'000'000;

const json kContours = json::array({"prod", "sandbox"});

// The headers of a call made with the account's own token (no machine identity).
http::HttpHeaders account_headers(const std::string& token) {
  // Built from the anonymous headers, so these calls carry no machine identity, only the account's
  // bearer token.
  http::HttpHeaders headers = backend::BackendClient::anonymous_headers();
  headers.push_back({"Authorization", "Bearer " + token});
  return headers;
}

// Sets "selected" on a cabinet object (a null element becomes an object holding only "selected");
// an element of any other type is left as it is.
void mark_selected(json& cabinet, bool selected) {
  // json's operator[] turns a null element into an object before setting the key, so a null
  // element becomes {"selected": ...}. Strings, numbers and arrays would make operator[] throw, so
  // they are skipped.
  if (cabinet.is_object() || cabinet.is_null()) cabinet["selected"] = selected;
}

}  // namespace

bool has_credentials(AccountServices& services) {
  if (services.session) return services.session->is_logged_in();
  return services.has_api_token;
}

json state_object(AccountServices& services) {
  session::Session* const session = services.session;
  // In token mode only four members are reported, and "connected" follows the api-token flag.
  if (!session) {
    return {{"desktop", true},
            {"mode", "token"},
            {"connected", has_credentials(services)},
            {"contours", kContours}};
  }
  const session::Remembered remembered = session->read_remembered();
  const session::SessionState snapshot = session->snapshot();
  // Falls back to the remembered thumbprint when the session has none, so a key status can be
  // shown before login.
  const std::string& key_thumbprint =
      snapshot.thumbprint.empty() ? remembered.thumbprint : snapshot.thumbprint;
  const certificates::KeyStatus key = services.certificates.cached_key_status(key_thumbprint);
  const auto account = services.external_account.current();
  const bool logged_in = snapshot.logged_in();
  // "connected" is true with either a login or an external account, but "signature" needs a login.
  // "key_available" is null while the key is still being checked, and otherwise says whether its
  // state is ready.
  return {
      {"desktop", true},
      {"mode", "certificate"},
      {"connected", logged_in || account.has_value()},
      {"signature", logged_in},
      {"account", account ? account->description : json()},
      {"oauth_providers", services.providers.get()},
      {"inn", snapshot.inn},
      {"certificate_inn", snapshot.certificate_inn},
      {"delegation", snapshot.delegation},
      {"contour", snapshot.contour},
      {"thumbprint", snapshot.thumbprint},
      {"remembered", remembered.thumbprint},
      {"remembered_contour", remembered.contour ? json(*remembered.contour) : json()},
      {"contours", kContours},
      {"error", snapshot.last_error_message},
      {"code", snapshot.last_error_code},
      {"key_available", key.key_state == certificates::kStateChecking
                            ? json()
                            : json(key.key_state == certificates::kStateReady)},
      {"key_state", key.key_state},
      {"key_message", key.key_message},
  };
}

// Makes no call if there is no account token, no logged-in session or no common headers, and the
// backend's answer is not examined. The account token is sent in X-Orvik-Account next to the
// workstation's own headers.
void link_account(AccountServices& services) {
  const std::string token = services.external_account.token();
  if (token.empty()) return;
  if (!services.session || !services.session->is_logged_in()) return;
  auto headers = services.backend.common_headers();
  if (!headers) return;
  headers->push_back({"X-Orvik-Account", token});
  trace("account link");
  (void)services.backend.json_call("POST", "/api/account/link", *headers, json::object(),
                                   seconds(30), kLinkBodyLimit);
}

void logout_account(AccountServices& services) {
  // The selection and the pending sign-in are reset before the account is checked. They are
  // therefore cleared even when there is no account or its token is empty.
  services.account_cabinet_selected = false;
  (void)services.pending_sign_in.take();
  const auto account = services.external_account.take();
  if (!account || account->token.empty()) return;
  trace("account logout");
  (void)services.backend.json_call("POST", "/api/account/logout", account_headers(account->token),
                                   json::object(), seconds(15), kLogoutBodyLimit);
}

// Returns an empty list on an empty token, a failed call or a non-array answer. The elements are
// copied whatever their JSON type.
std::vector<json> account_cabinets(AccountServices& services) {
  const std::string token = services.external_account.token();
  if (token.empty()) return {};
  const auto answer = services.backend.json_call("GET", "/api/cabinets", account_headers(token),
                                                 std::nullopt, seconds(30), kCabinetsBodyLimit);
  if (!answer || !answer->is_array()) return {};
  return std::vector<json>(answer->begin(), answer->end());
}

// Returns NotHandled unless there is a logged-in session and an account token. A backend error is
// passed through, and a non-array answer becomes an empty list. Example: the workstation gives
// [{"id":1,"selected":true}], the account gives [{"id":9}] and the flag is set, so the result is
// [{"id":1,"selected":false},{"id":9,"selected":true}].
std::variant<json, http::BackendError, NotHandled> merged_cabinets(AccountServices& services) {
  if (!services.session || !services.session->is_logged_in() ||
      services.external_account.token().empty()) {
    return NotHandled{};
  }
  auto answer = services.backend.get("/api/cabinets");
  if (!answer) return std::move(answer.error());
  json merged = answer->is_array() ? std::move(*answer) : json::array();
  const bool in_account = services.account_cabinet_selected;
  if (in_account) {
    for (json& cabinet : merged) mark_selected(cabinet, false);
  }
  // Iterating by value means the mark lands on the copy that is pushed.
  for (json cabinet : account_cabinets(services)) {
    mark_selected(cabinet, in_account);
    merged.push_back(std::move(cabinet));
  }
  return merged;
}

std::optional<json> select_account_cabinet(AccountServices& services, std::int64_t id) {
  const auto account = services.external_account.current();
  if (!account || account->token.empty() || account->cabinet_id != id) {
    services.account_cabinet_selected = false;
    return std::nullopt;
  }
  // The flag is set before the list is fetched, so it stays set even when the cabinet is not found
  // and nullopt is returned.
  services.account_cabinet_selected = true;
  for (json cabinet : account_cabinets(services)) {
    const auto found = cabinet.is_object() ? cabinet.find("id") : cabinet.end();
    if (found == cabinet.end() || !found->is_number_integer()) continue;
    // An unsigned id is compared only when the requested id is not negative. Without this guard,
    // id -1 cast to uint64 would equal 18446744073709551615.
    const bool same = found->is_number_unsigned()
                          ? id >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(id)
                          : found->get<std::int64_t>() == id;
    if (!same) continue;
    cabinet["selected"] = true;
    return cabinet;
  }
  return std::nullopt;
}

// With an account cabinet selected and a token present, the headers carry the account's bearer
// token plus X-Machine. Otherwise they are the common headers, together with their error.
std::expected<http::HttpHeaders, std::string> proxy_headers(AccountServices& services) {
  if (services.account_cabinet_selected) {
    if (const std::string token = services.external_account.token(); !token.empty()) {
      http::HttpHeaders headers = backend::BackendClient::anonymous_headers();
      headers.push_back({"X-Machine", services.backend.machine_identity()});
      headers.push_back({"Authorization", "Bearer " + token});
      return headers;
    }
  }
  return services.backend.common_headers();
}

WorkstationTokens::WorkstationTokens(session::Session* session, std::string api_token,
                                     ExternalAccountSlot& external_account)
    : session_(session), api_token_(std::move(api_token)), external_account_(external_account) {}

// The session's token comes first, and its error is passed through. Without a session the api
// token is used. An empty result falls back to the external account's token, which may itself be
// empty.
std::expected<std::string, std::string> WorkstationTokens::bearer_token() {
  std::string token;
  if (session_) {
    auto current = session_->current_token();
    if (!current) return std::unexpected(std::move(current.error()));
    token = std::move(*current);
  } else {
    token = api_token_;
  }
  if (token.empty()) token = external_account_.token();
  return token;
}

}  // namespace orvik::account
