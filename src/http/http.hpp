#pragma once

// Every HTTP exchange the program makes: backend calls, the gate's proxy and the browser's
// debugging endpoint. `exchange` and `json_call` take everything from their arguments: no cookies,
// no credentials or headers kept between calls, no redirects, no proxy, the operating system's
// trust store (read once per process and file). What they may keep is the backend's connections
// (http/kept_connections.hpp), for the exchanges that ask for it. A request is written to the
// network at most once per call: a kept connection that closes before an answer makes the call a
// transport failure, never a second send. Thread contract: both may run on any thread at the same
// time; they block for at most the time-out, or until `stop` is requested (then about a second more
// at most: the exchange ends as a transport failure).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvik::http {

// The user agent of every backend exchange.
inline constexpr std::string_view kUserAgent = "orvik-chat";

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpAnswer {
  std::uint16_t status = 0;
  // Names in lower case, grouped by name in the order of each name's first arrival; values of one
  // name in arrival order.
  HttpHeaders headers;
  std::string body;
};

// Why an exchange or call gave no usable answer.
struct BackendError {
  enum class Kind {
    kHttpStatus,  // the backend answered with a status outside 200-299 (JSON calls only)
    kTransport,   // the exchange did not complete; `message` is the HTTP client's own text
    kInvalid,     // the answer (or the request) is unusable; `message` is for the user
  };
  Kind kind = Kind::kTransport;
  std::uint16_t status = 0;  // kHttpStatus
  std::string body;          // kHttpStatus: the raw answer body
  std::string message;       // kTransport, kInvalid

  [[nodiscard]] static BackendError http_status(std::uint16_t status, std::string body);
  [[nodiscard]] static BackendError transport(std::string message);
  [[nodiscard]] static BackendError invalid(std::string message);

  // "HTTP 404" for a status, the message otherwise.
  [[nodiscard]] std::string text() const;
};

inline constexpr std::string_view kAnswerTooLarge = "Ответ сервера слишком большой.";
inline constexpr std::string_view kAnswerNotJson = "Сервер вернул неверный ответ.";

// Which connection an exchange goes over.
enum class Connection {
  kOwn,   // a connection of its own, closed after the exchange
  kKept,  // a kept connection to the URL's origin when one may serve, else a new one; kept after
  kNew,   // a new connection, kept after (a sign-in's exchanges)
};

// How an exchange may end early, and how it treats the caller's headers.
struct ExchangeControl {
  std::stop_token stop;  // once requested, the exchange ends as a transport failure
  // Asked about once a second while the exchange runs: true ends it as a time-out (a transport
  // failure), whatever is left of `timeout`. For callers that keep time on a clock of their own.
  std::function<bool()> time_is_up;
  // Every header is sent as given, repeated names included (a relay's), instead of the
  // replacement rule below.
  bool keep_repeated_headers = false;
  Connection connection = Connection::kOwn;
};

// The caller's headers are sent in order; a later header replaces an earlier one of the
// byte-identical name, except names beginning with "x-" or "X-", which are all sent. The URL's path
// is sent as written (no dot segments removed). A POST, PUT or PATCH without a body sends an empty
// one (Content-Length: 0). Any status, 3xx included, is an answer. More than `body_limit` bytes of
// body is kInvalid with kAnswerTooLarge; every other failure is kTransport.
[[nodiscard]] std::expected<HttpAnswer, BackendError> exchange(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<std::string>& body, std::chrono::nanoseconds timeout,
    std::size_t body_limit, const ExchangeControl& control);

[[nodiscard]] inline std::expected<HttpAnswer, BackendError> exchange(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<std::string>& body, std::chrono::nanoseconds timeout,
    std::size_t body_limit, std::stop_token stop = {}) {
  return exchange(method, url, headers, body, timeout, body_limit,
                  ExchangeControl{.stop = std::move(stop)});
}

// An exchange with an optional JSON body (sent with "Content-Type: application/json" after the
// caller's headers), its answer the 2xx body as received: a status outside 200-299 is kHttpStatus.
// For a caller that reads the body its own way (a signing job of 13 MB is read without a tree).
[[nodiscard]] std::expected<std::string, BackendError> body_call(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<nlohmann::json>& body, std::chrono::seconds timeout, std::size_t body_limit,
    const ExchangeControl& control);

// The same call with its 2xx body read as JSON: a body that is not JSON (an empty one included) is
// kInvalid with kAnswerNotJson.
[[nodiscard]] std::expected<nlohmann::json, BackendError> json_call(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<nlohmann::json>& body, std::chrono::seconds timeout,
    std::size_t body_limit, const ExchangeControl& control);

[[nodiscard]] std::expected<nlohmann::json, BackendError> json_call(
    std::string_view method, const std::string& url, const HttpHeaders& headers,
    const std::optional<nlohmann::json>& body, std::chrono::seconds timeout,
    std::size_t body_limit, std::stop_token stop = {});

// The transport text of an exchange whose connection closed before an answer came, when sending
// the request again might have done it twice.
inline constexpr std::string_view kClosedBeforeAnswer =
    "The connection closed before an answer came; the request is not sent again";

}  // namespace orvik::http
