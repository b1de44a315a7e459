/*
 * Assembles every backend request and hands it to the http layer. The headers start from the
 * anonymous pair, then get the machine identity and, if the token is non-empty, Authorization. The
 * URL is origin plus path. Authorised calls ask the token source through common_headers; a failed
 * lookup becomes BackendError::invalid before any exchange starts. Each call passes the client's
 * stop token, whatever the caller's control held.
 */
#include "backend/backend_client.hpp"

#include <nlohmann/json.hpp>

namespace orvik::backend {
namespace {

using std::chrono::seconds;

// Shared by get, get_body, post and post_as; only plain_post uses the smaller body limit and the
// longer timeout.
constexpr std::size_t kBackendBodyLimit = 50'000'000;
constexpr std::size_t kPlainPostBodyLimit = 262'144;
constexpr seconds kGetTimeout{40};
constexpr seconds kPostTimeout{30};
constexpr seconds kPlainPostTimeout{90};

}  // namespace

BackendClient::BackendClient(std::string origin, std::string machine_identity,
                             TokenSource& tokens, std::stop_token stop)
    : origin_(std::move(origin)),
      machine_identity_(std::move(machine_identity)),
      tokens_(tokens),
      stop_(std::move(stop)) {}

// Order matters and is checked by the tests: the warning header first, then User-Agent. Every
// header list except plain_post's starts with these two.
HttpHeaders BackendClient::anonymous_headers() {
  return {kSkipBrowserWarning, {"User-Agent", std::string(http::kUserAgent)}};
}

// The token lookup's error text is passed through unchanged; callers that return BackendError wrap
// it as kInvalid.
std::expected<HttpHeaders, std::string> BackendClient::common_headers() const {
  auto token = tokens_.bearer_token();
  if (!token) return std::unexpected(std::move(token.error()));
  return headers_with(*token);
}

// X-Machine always follows the anonymous pair, and Authorization comes last. With an empty token,
// as NoTokens gives, Authorization is left out rather than sent with an empty value.
HttpHeaders BackendClient::headers_with(std::string_view bearer_token) const {
  HttpHeaders headers = anonymous_headers();
  headers.push_back({"X-Machine", machine_identity_});
  if (!bearer_token.empty()) {
    headers.push_back({"Authorization", "Bearer " + std::string(bearer_token)});
  }
  return headers;
}

// The common headers followed by the caller's, for an authorised GET.
std::expected<HttpHeaders, BackendError> BackendClient::get_headers(const HttpHeaders& extra) const {
  // A failed token lookup surfaces here as kInvalid carrying the source's message, so get and
  // get_body fail without opening a connection.
  auto headers = common_headers();
  if (!headers) return std::unexpected(BackendError::invalid(std::move(headers.error())));
  // The caller's headers are appended after the common ones and never replace them.
  headers->insert(headers->end(), extra.begin(), extra.end());
  return std::move(*headers);
}

std::expected<nlohmann::json, BackendError> BackendClient::get(
    std::string_view path, const HttpHeaders& extra, http::ExchangeControl control) const {
  auto headers = get_headers(extra);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Only stop and connection are overwritten; any other field of the caller's control passes
  // through to the exchange.
  control.stop = stop_;
  control.connection = http::Connection::kKept;
  return http::json_call("GET", url(path), *headers, std::nullopt, kGetTimeout, kBackendBodyLimit,
                         control);
}

std::expected<std::string, BackendError> BackendClient::get_body(
    std::string_view path, const HttpHeaders& extra, http::ExchangeControl control) const {
  auto headers = get_headers(extra);
  if (!headers) return std::unexpected(std::move(headers.error()));
  control.stop = stop_;
  control.connection = http::Connection::kKept;
  return http::body_call("GET", url(path), *headers, std::nullopt, kGetTimeout, kBackendBodyLimit,
                         control);
}

// Same token handling as get_headers, without extra headers.
std::expected<nlohmann::json, BackendError> BackendClient::post(std::string_view path,
                                                                const nlohmann::json& body) const {
  auto headers = common_headers();
  if (!headers) return std::unexpected(BackendError::invalid(std::move(headers.error())));
  return json_call("POST", path, *headers, body, kPostTimeout, kBackendBodyLimit);
}

// Never asks the token source, so it cannot fail on a token lookup.
std::expected<nlohmann::json, BackendError> BackendClient::post_as(
    std::string_view path, const nlohmann::json& body, std::string_view bearer_token) const {
  return json_call("POST", path, headers_with(bearer_token), body, kPostTimeout, kBackendBodyLimit);
}

// Sends neither User-Agent nor X-Machine, and opens a new connection instead of a kept one.
std::expected<nlohmann::json, BackendError> BackendClient::plain_post(
    std::string_view path, const nlohmann::json& body) const {
  return json_call("POST", path, {kSkipBrowserWarning}, body, kPlainPostTimeout,
                   kPlainPostBodyLimit, http::Connection::kNew);
}

// Builds a fresh ExchangeControl holding only the stop and the chosen connection; the connection
// defaults to a kept one.
std::expected<nlohmann::json, BackendError> BackendClient::json_call(
    std::string_view method, std::string_view path, const HttpHeaders& headers,
    const std::optional<nlohmann::json>& body, seconds timeout, std::size_t body_limit,
    http::Connection connection) const {
  return http::json_call(method, url(path), headers, body, timeout, body_limit,
                         http::ExchangeControl{.stop = stop_, .connection = connection});
}

// Unlike the JSON calls, the timeout is in nanoseconds and the answer is returned raw, without
// parsing.
std::expected<http::HttpAnswer, BackendError> BackendClient::exchange(
    std::string_view method, std::string_view target, const HttpHeaders& headers,
    const std::optional<std::string>& body, std::chrono::nanoseconds timeout,
    std::size_t body_limit, http::ExchangeControl control) const {
  control.stop = stop_;
  control.connection = http::Connection::kKept;
  return http::exchange(method, url(target), headers, body, timeout, body_limit, control);
}

}  // namespace orvik::backend
