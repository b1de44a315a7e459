#include "backend/backend_client.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "config/settings.hpp"

namespace orvik::backend {
namespace {

using std::chrono::seconds;

constexpr std::size_t kBackendBodyLimit = 50'000'000;
constexpr std::size_t kPlainPostBodyLimit = 262'144;
constexpr seconds kGetTimeout{40};
constexpr seconds kPostTimeout{30};
constexpr seconds kPlainPostTimeout{90};

std::expected<std::string, std::string> bearer_token(app::AppState& state) {
  std::string token;
  if (state.session_manager) {
    auto session = state.session_manager->current_token();
    if (!session) return std::unexpected(std::move(session.error()));
    token = std::move(*session);
  } else {
    auto configured = config::configured_api_token();
    if (!configured) return std::unexpected(std::move(configured.error()));
    token = std::move(*configured);
  }
  if (token.empty()) token = state.external_account.token();
  return token;
}

}  // namespace

std::expected<HttpHeaders, std::string> common_headers(app::AppState& state) {
  auto token = bearer_token(state);
  if (!token) return std::unexpected(std::move(token.error()));
  HttpHeaders headers = {kSkipBrowserWarning,
                         {"User-Agent", std::string(kUserAgent)},
                         {"X-Machine", state.machine_identity}};
  if (!token->empty()) headers.push_back({"Authorization", "Bearer " + *token});
  return headers;
}

std::expected<nlohmann::json, BackendError> backend_get(app::AppState& state, std::string_view path,
                                                        const HttpHeaders& extra) {
  auto headers = common_headers(state);
  if (!headers) return std::unexpected(BackendError::invalid(std::move(headers.error())));
  headers->insert(headers->end(), extra.begin(), extra.end());
  return json_call("GET", state.backend_origin + std::string(path), *headers, std::nullopt,
                   kGetTimeout, kBackendBodyLimit);
}

std::expected<nlohmann::json, BackendError> backend_post(app::AppState& state,
                                                         std::string_view path,
                                                         const nlohmann::json& body) {
  auto headers = common_headers(state);
  if (!headers) return std::unexpected(BackendError::invalid(std::move(headers.error())));
  return json_call("POST", state.backend_origin + std::string(path), *headers, body, kPostTimeout,
                   kBackendBodyLimit);
}

std::expected<nlohmann::json, BackendError> plain_post(const std::string& url,
                                                       const nlohmann::json& body) {
  return json_call("POST", url, {kSkipBrowserWarning}, body, kPlainPostTimeout,
                   kPlainPostBodyLimit);
}

}  // namespace orvik::backend
