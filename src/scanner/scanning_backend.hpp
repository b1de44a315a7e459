#pragma once

// The one way scanning and label printing talk to the backend: a JSON GET or POST below the backend
// origin with the workstation's credentials, whose failures become scanner errors. A refusal the
// backend explains (400, 404, 409, 422) is a request error with the backend's own text; anything
// else that goes wrong is the backend being unavailable, and the scan stays stored for a retry.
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
