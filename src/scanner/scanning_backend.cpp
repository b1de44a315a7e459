/*
 * Wraps the backend client into the scanner's calls: backend_call and fetch_session_status go
 * through the client's authorised GET and POST and turn failures into scanner errors, while
 * token_post sends a caller-given bearer token and passes failures through unchanged.
 * scanner_error_of sorts backend failures into request errors and unavailability, and path_segment
 * keeps ids to one path segment.
 */
#include "scanner/scanning_backend.hpp"

#include <fmt/format.h>

#include <string>

#include "backend/backend_client.hpp"

namespace orvik::scanner {

BackendCall backend_call(const backend::BackendClient& backend) {
  // The lambda holds the client by reference, so the client must outlive every copy of the
  // returned call.
  return [&backend](std::string_view method, std::string_view path,
                    const std::optional<nlohmann::json>& body)
             -> std::expected<nlohmann::json, ScannerError> {
    // Any method but "POST" is sent as a GET, and a POST without a body sends an empty object.
    auto answer = method == "POST" ? backend.post(path, body.value_or(nlohmann::json::object()))
                                   : backend.get(path);
    if (!answer) return std::unexpected(scanner_error_of(answer.error()));
    return std::move(*answer);
  };
}

TokenPost token_post(const backend::BackendClient& backend) {
  return [&backend](std::string_view path, const nlohmann::json& body,
                    std::string_view bearer_token) {
    return backend.post_as(path, body, bearer_token);
  };
}

ScannerError scanner_error_of(const http::BackendError& error) {
  using Kind = http::BackendError::Kind;
  // Only these four HTTP statuses count as explained; a transport failure or, say, a 500 gets the
  // fixed unavailable text.
  const bool explained = error.kind == Kind::kHttpStatus &&
                         (error.status == 400 || error.status == 404 || error.status == 409 ||
                          error.status == 422);
  if (!explained) {
    return ScannerError{ScannerError::Kind::kUnavailable, std::string(kBackendUnavailable)};
  }
  std::string message(kScanNotTaken);
  // With exceptions off, a malformed body parses to a discarded value, which is not an object, so
  // kScanNotTaken stays unless "error" is a string.
  const nlohmann::json body = nlohmann::json::parse(error.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    if (const auto text = body.find("error"); text != body.end() && text->is_string()) {
      message = text->get<std::string>();
    }
  }
  return ScannerError{ScannerError::Kind::kRequest, std::move(message)};
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // For example, ".." is written as "%2E%2E" while "a.b" keeps its dot; an empty text gives an
  // empty segment.
  const bool dots_alone = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string segment;
  segment.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                            byte == '~' || (byte == '.' && !dots_alone);
    if (unreserved) {
      segment.push_back(c);
    } else {
      segment.push_back('%');
      // The high nibble, then the low one: a space (0x20) becomes "%20".
      segment.push_back(kHex[byte >> 4]);
      segment.push_back(kHex[byte & 0x0F]);
    }
  }
  return segment;
}

std::expected<nlohmann::json, ScannerError> fetch_session_status(const BackendCall& call,
                                                                 std::string_view session,
                                                                 std::int64_t cabinet) {
  return call(
      "GET", fmt::format("/api/scanning/sessions/{}?cabinet_id={}", path_segment(session), cabinet),
      std::nullopt);
}

}  // namespace orvik::scanner
