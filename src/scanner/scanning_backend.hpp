#pragma once

// The one way scanning and label printing talk to the backend: a JSON GET or POST below the backend
// origin with the workstation's credentials, whose failures become scanner errors. A refusal the
// backend explains (400, 404, 409, 422) is a request error with the backend's own text; anything
// else that goes wrong is the backend being unavailable, and the scan stays stored for a retry.
// A scan's delivery posts with the bearer token of the login snapshot it was taken for (TokenPost).
// Thread contract: the call is safe from any thread; the backend client outlives it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "scanner/scanner_error.hpp"

namespace orvik::backend {
class BackendClient;
}

namespace orvik::scanner {

inline constexpr std::string_view kScanNotTaken = "Скан не принят.";
inline constexpr std::string_view kBackendUnavailable =
    "Сеанс или связь с сервером недоступны. Скан сохранён для повтора.";

// "GET" or "POST" (any other method is a GET), a path beginning with "/", and for a POST its body
// (none: an empty object).
using BackendCall = std::function<std::expected<nlohmann::json, ScannerError>(
    std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body)>;

// The call over `backend`'s authorised JSON GET and POST.
[[nodiscard]] BackendCall backend_call(const backend::BackendClient& backend);

// One look at the workstation's login: the account status the workstation identity is computed
// from ({"connected", "contour", "machine_id", "thumbprint"}) and the bearer token of that very
// login (the error is a failed renewal's message). Taken together, so that a scan delivered for
// one identity never goes out under another login.
struct LoginSnapshot {
  nlohmann::json status;
  std::expected<std::string, std::string> bearer_token;
};
// With `renewed`, a token about to expire is renewed first (a login exchange may run): for a look
// that is followed by a post. Without, the login as it stands, at no cost.
using LoginSource = std::function<LoginSnapshot(bool renewed)>;

// A JSON POST below the backend origin carrying the bearer token given (empty: none) instead of
// the one current at the time of the call; the backend's failure as it is.
using TokenPost = std::function<std::expected<nlohmann::json, http::BackendError>(
    std::string_view path, const nlohmann::json& body, std::string_view bearer_token)>;

// The POST over `backend`'s post_as.
[[nodiscard]] TokenPost token_post(const backend::BackendClient& backend);

// A failed backend call as a scanner error.
[[nodiscard]] ScannerError scanner_error_of(const http::BackendError& error);

// `text` as one segment of a backend path: every byte but the unreserved ASCII letters, digits,
// "-", "_", "." and "~" percent-encoded (upper-case hex), and a segment of dots alone ("." or "..",
// which would step through the path) written as escapes too. A box or session id holding a space,
// "/", "?" or "#" stays one segment and reaches the backend as it is.
[[nodiscard]] std::string path_segment(std::string_view text);

// GET "/api/scanning/sessions/{session}?cabinet_id={cabinet}", the session id a path segment.
[[nodiscard]] std::expected<nlohmann::json, ScannerError> fetch_session_status(
    const BackendCall& call, std::string_view session, std::int64_t cabinet);

}  // namespace orvik::scanner
