#pragma once

// How the program calls its backend: the common headers with the bearer token, the authorised JSON
// GET and POST, the plain POST of the sign-in exchanges and the raw exchange of the gate's proxy.
// Every URL is the backend origin followed by a path that begins with "/". The token is asked of
// the token source on every call, so a sign-in, sign-out or renewal counts from the next call on.
// Every exchange ends early, as a transport failure, once the program's stop is requested. Calls go
// over the backend's kept connections; the sign-in exchanges (the plain POST) open a new one.
// Thread contract: every member may run on any thread at the same time; none holds a lock during an
// exchange. The token source outlives the client.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace orvik::backend {

using http::BackendError;
using http::HttpHeader;
using http::HttpHeaders;

// Where backend calls get their bearer token.
class TokenSource {
 public:
  TokenSource() = default;
  virtual ~TokenSource() = default;
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The bearer token of the next call; empty: the call carries none. The error is a message for
  // the user (a renewal that failed).
  [[nodiscard]] virtual std::expected<std::string, std::string> bearer_token() = 0;
};

// A token source that never has a token: calls carry none (the sign-in exchanges).
class NoTokens final : public TokenSource {
 public:
  [[nodiscard]] std::expected<std::string, std::string> bearer_token() override {
    return std::string();
  }
};

inline const HttpHeader kSkipBrowserWarning{"tuna-skip-browser-warning", "1"};

class BackendClient {
 public:
  // `origin` as configured, without trailing "/".
  BackendClient(std::string origin, std::string machine_identity, TokenSource& tokens,
                std::stop_token stop = {});
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] const std::string& machine_identity() const { return machine_identity_; }
  [[nodiscard]] std::string url(std::string_view path) const { return origin_ + std::string(path); }

  // "tuna-skip-browser-warning", "User-Agent", "X-Machine" and, when the token source gives a
  // token, "Authorization". The error is the message of a failed token lookup.
  [[nodiscard]] std::expected<HttpHeaders, std::string> common_headers() const;

  // "tuna-skip-browser-warning" and "User-Agent": no identity, no token.
  [[nodiscard]] static HttpHeaders anonymous_headers();

  // The common headers with `bearer_token` (empty: no "Authorization").
  [[nodiscard]] HttpHeaders headers_with(std::string_view bearer_token) const;

  // JSON GET of origin + path with the common headers and then `extra`; 40 s, 50,000,000 bytes.
  // `control` may end it early too (its stop is the program's, whatever `control.stop` says).
  [[nodiscard]] std::expected<nlohmann::json, BackendError> get(
      std::string_view path, const HttpHeaders& extra = {},
      http::ExchangeControl control = {}) const;

  // The same GET, its 2xx body as received, for a caller that reads it its own way.
  [[nodiscard]] std::expected<std::string, BackendError> get_body(
      std::string_view path, const HttpHeaders& extra = {},
      http::ExchangeControl control = {}) const;

  // JSON POST of origin + path with the common headers; 30 s, 50,000,000 bytes.
  [[nodiscard]] std::expected<nlohmann::json, BackendError> post(
      std::string_view path, const nlohmann::json& body) const;

  // The same POST with `bearer_token` (empty: none) in place of the token source's: for a caller
  // that took the token together with the login it belongs to, so that a sign-in with another
  // certificate in the meantime cannot change whose call this is.
  [[nodiscard]] std::expected<nlohmann::json, BackendError> post_as(
      std::string_view path, const nlohmann::json& body, std::string_view bearer_token) const;

  // JSON POST to origin + path with only "tuna-skip-browser-warning" (no identity, no token); 90 s,
  // 262,144 bytes.
  [[nodiscard]] std::expected<nlohmann::json, BackendError> plain_post(
      std::string_view path, const nlohmann::json& body) const;

  // A JSON call to origin + path with exactly the given headers.
  [[nodiscard]] std::expected<nlohmann::json, BackendError> json_call(
      std::string_view method, std::string_view path, const HttpHeaders& headers,
      const std::optional<nlohmann::json>& body, std::chrono::seconds timeout,
      std::size_t body_limit,
      http::Connection connection = http::Connection::kKept) const;

  // A raw exchange with origin + target (the proxy's). Its stop is the program's, whatever
  // `control.stop` says; it goes over a kept connection, whatever `control.connection` says.
  [[nodiscard]] std::expected<http::HttpAnswer, BackendError> exchange(
      std::string_view method, std::string_view target, const HttpHeaders& headers,
      const std::optional<std::string>& body, std::chrono::nanoseconds timeout,
      std::size_t body_limit, http::ExchangeControl control = {}) const;

 private:
  [[nodiscard]] std::expected<HttpHeaders, BackendError> get_headers(
      const HttpHeaders& extra) const;
  // Constant after construction.
  const std::string origin_;
  const std::string machine_identity_;
  TokenSource& tokens_;
  const std::stop_token stop_;
};

}  // namespace orvik::backend
