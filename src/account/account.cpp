#include "account/account.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "backend/backend_client.hpp"
#include "config/settings.hpp"
#include "trace/trace.hpp"

namespace orvik::account {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::size_t kLinkBodyLimit = 1'000'000;
constexpr std::size_t kLogoutBodyLimit = 65'536;
constexpr std::size_t kCabinetsBodyLimit = 1'000'000;

const json kContours = json::array({"prod", "sandbox"});

// The headers of a call made with the account's own token (no machine identity).
backend::HttpHeaders account_headers(const std::string& token) {
  return {backend::kSkipBrowserWarning,
          {"User-Agent", std::string(backend::kUserAgent)},
          {"Authorization", "Bearer " + token}};
}

// Sets "selected" on a cabinet object (a null element becomes an object holding only "selected");
// an element of any other type is left as it is.
void mark_selected(json& cabinet, bool selected) {
  if (cabinet.is_object() || cabinet.is_null()) cabinet["selected"] = selected;
}

bool has_credentials_in_token_mode() {
  const auto token = config::configured_api_token();
  return token && !token->empty();
}

}  // namespace

bool has_credentials(app::AppState& state) {
  if (state.certificate_session) return state.certificate_session->is_logged_in();
  return has_credentials_in_token_mode();
}

json state_object(app::AppState& state) {
  const auto& session = state.certificate_session;
  if (!session) {
    return {{"desktop", true},
            {"mode", "token"},
            {"connected", has_credentials(state)},
            {"contours", kContours}};
  }
  const session::Remembered remembered = session->read_remembered();
  const session::SessionState snapshot = session->snapshot();
  const std::string& key_thumbprint =
      snapshot.thumbprint.empty() ? remembered.thumbprint : snapshot.thumbprint;
  const certificates::KeyStatus key = state.certificates->cached_key_status(key_thumbprint);
  const auto account = state.external_account.current();
  const bool logged_in = snapshot.logged_in();
  return {
      {"desktop", true},
      {"mode", "certificate"},
      {"connected", logged_in || account.has_value()},
      {"signature", logged_in},
      {"account", account ? account->description : json()},
      {"oauth_providers", state.providers.get()},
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

void link_account(app::AppState& state) {
  const std::string token = state.external_account.token();
  if (token.empty()) return;
  if (!state.certificate_session || !state.certificate_session->is_logged_in()) return;
  auto headers = backend::common_headers(state);
  if (!headers) return;
  headers->push_back({"X-Orvik-Account", token});
  trace("account link");
  (void)backend::json_call("POST", state.backend_origin + "/api/account/link", *headers,
                           json::object(), seconds(30), kLinkBodyLimit);
}

void logout_account(app::AppState& state) {
  state.account_cabinet_selected = false;
  (void)state.pending_sign_in.take();
  const auto account = state.external_account.take();
  if (!account || account->token.empty()) return;
  trace("account logout");
  (void)backend::json_call("POST", state.backend_origin + "/api/account/logout",
                           account_headers(account->token), json::object(), seconds(15),
                           kLogoutBodyLimit);
}

std::vector<json> account_cabinets(app::AppState& state) {
  const std::string token = state.external_account.token();
  if (token.empty()) return {};
  const auto answer =
      backend::json_call("GET", state.backend_origin + "/api/cabinets", account_headers(token),
                         std::nullopt, seconds(30), kCabinetsBodyLimit);
  if (!answer || !answer->is_array()) return {};
  return std::vector<json>(answer->begin(), answer->end());
}

std::variant<json, backend::BackendError, NotHandled> merged_cabinets(app::AppState& state) {
  if (!state.certificate_session || !state.certificate_session->is_logged_in() ||
      state.external_account.token().empty()) {
    return NotHandled{};
  }
  auto answer = backend::backend_get(state, "/api/cabinets");
  if (!answer) return std::move(answer.error());
  json merged = answer->is_array() ? std::move(*answer) : json::array();
  const bool in_account = state.account_cabinet_selected;
  if (in_account) {
    for (json& cabinet : merged) mark_selected(cabinet, false);
  }
  for (json cabinet : account_cabinets(state)) {
    mark_selected(cabinet, in_account);
    merged.push_back(std::move(cabinet));
  }
  return merged;
}

std::optional<json> select_account_cabinet(app::AppState& state, std::int64_t id) {
  const auto account = state.external_account.current();
  if (!account || account->token.empty() || account->cabinet_id != id) {
    state.account_cabinet_selected = false;
    return std::nullopt;
  }
  state.account_cabinet_selected = true;
  for (json cabinet : account_cabinets(state)) {
    const auto found = cabinet.is_object() ? cabinet.find("id") : cabinet.end();
    if (found == cabinet.end() || !found->is_number_integer()) continue;
    const bool same = found->is_number_unsigned()
                          ? id >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(id)
                          : found->get<std::int64_t>() == id;
    if (!same) continue;
    cabinet["selected"] = true;
    return cabinet;
  }
  return std::nullopt;
}

std::expected<backend::HttpHeaders, std::string> proxy_headers(app::AppState& state) {
  if (state.account_cabinet_selected) {
    if (const std::string token = state.external_account.token(); !token.empty()) {
      return backend::HttpHeaders{backend::kSkipBrowserWarning,
                                  {"User-Agent", std::string(backend::kUserAgent)},
                                  {"X-Machine", state.machine_identity},
                                  {"Authorization", "Bearer " + token}};
    }
  }
  return backend::common_headers(state);
}

}  // namespace orvik::account
