#pragma once

// How the program calls its backend: the common headers with the bearer token, the authorised JSON
// GET and POST, and the plain POST of the sign-in exchanges. Every URL is the backend origin
// followed by a path that begins with "/". The token is looked up on every call, so a sign-in,
// sign-out or renewal counts from the next call on. Thread contract: every function may run on any
// thread; none holds a lock during an exchange.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/http.hpp"

namespace orvik::app {
struct AppState;
}

namespace orvik::backend {

// "tuna-skip-browser-warning", "User-Agent", "X-Machine" and, when a bearer token is available,
// "Authorization". The bearer token is the session token when a session manager exists (it may
// renew the session first), else the configured API token; when that is empty, an unexpired
// external account token. The error is the message of a failed token lookup.
[[nodiscard]] std::expected<HttpHeaders, std::string> common_headers(app::AppState& state);

// JSON GET of origin + path with the common headers and then `extra`; 40 s, 50,000,000 bytes.
[[nodiscard]] std::expected<nlohmann::json, BackendError> backend_get(
    app::AppState& state, std::string_view path, const HttpHeaders& extra = {});

// JSON POST of origin + path with the common headers; 30 s, 50,000,000 bytes.
[[nodiscard]] std::expected<nlohmann::json, BackendError> backend_post(app::AppState& state,
                                                                       std::string_view path,
                                                                       const nlohmann::json& body);

// JSON POST to a full URL with only "tuna-skip-browser-warning" (no identity, no token); 90 s,
// 262,144 bytes.
[[nodiscard]] std::expected<nlohmann::json, BackendError> plain_post(const std::string& url,
                                                                     const nlohmann::json& body);

inline const HttpHeader kSkipBrowserWarning{"tuna-skip-browser-warning", "1"};

}  // namespace orvik::backend
