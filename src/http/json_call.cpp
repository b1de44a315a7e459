/*
 * Runs one HTTP exchange through `exchange` and turns its answer into text or JSON, folding every
 * failure into a BackendError of one of three kinds. body_call serialises an optional JSON body
 * and treats any status outside 200–299 as an error. json_call builds on body_call and parses the
 * text, reporting text that is not JSON as invalid.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "http/http.hpp"

namespace orvik::http {

// Keeps the status and the answer's body; text() shows only the status, so the body is there for
// callers that read it.
BackendError BackendError::http_status(std::uint16_t status, std::string body) {
  return BackendError{.kind = Kind::kHttpStatus, .status = status, .body = std::move(body)};
}

BackendError BackendError::transport(std::string message) {
  return BackendError{.kind = Kind::kTransport, .message = std::move(message)};
}

BackendError BackendError::invalid(std::string message) {
  return BackendError{.kind = Kind::kInvalid, .message = std::move(message)};
}

// A status error reads, for example, "HTTP 404"; the transport and invalid kinds give their
// message unchanged.
std::string BackendError::text() const {
  if (kind == Kind::kHttpStatus) return fmt::format("HTTP {}", status);
  return message;
}

std::expected<std::string, BackendError> body_call(std::string_view method, const std::string& url,
                                                   const HttpHeaders& headers,
                                                   const std::optional<nlohmann::json>& body,
                                                   std::chrono::seconds timeout,
                                                   std::size_t body_limit,
                                                   const ExchangeControl& control) {
  // A copy, so the caller's headers never gain the Content-Type added below.
  HttpHeaders all = headers;
  std::optional<std::string> serialised;
  if (body) {
    all.push_back({"Content-Type", "application/json"});
    // Compact output (indent -1); with the replace handler, invalid UTF-8 in strings is replaced
    // instead of making dump throw.
    serialised = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto answer = exchange(method, url, all, serialised, timeout, body_limit, control);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Any status outside 200–299, 3xx included, becomes an error that carries the answer's body; a
  // transport error from exchange is passed through unchanged.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(BackendError::http_status(answer->status, std::move(answer->body)));
  }
  return std::move(answer->body);
}

std::expected<nlohmann::json, BackendError> json_call(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<nlohmann::json>& body, std::chrono::seconds timeout, std::size_t body_limit,
    const ExchangeControl& control) {
  auto answer = body_call(method, url, headers, body, timeout, body_limit, control);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Parsed without exceptions: text that is not JSON, an empty body included, yields a discarded
  // value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::unexpected(BackendError::invalid(std::string(kAnswerNotJson)));
  return value;
}

std::expected<nlohmann::json, BackendError> json_call(std::string_view method,
                                                      const std::string& url,
                                                      const HttpHeaders& headers,
                                                      const std::optional<nlohmann::json>& body,
                                                      std::chrono::seconds timeout,
                                                      std::size_t body_limit,
                                                      std::stop_token stop) {
  // The stop token is the only member set; every other field of ExchangeControl keeps its default.
  return json_call(method, url, headers, body, timeout, body_limit,
                   ExchangeControl{.stop = std::move(stop)});
}

}  // namespace orvik::http
