#pragma once

// The gate's HTTP/1.1 server on a loopback port. It parses request heads and hands each request,
// with a channel to read its body and write its answer, to one handler; the handler decides
// everything else. Connections are kept alive; each is served on its own thread, requests in order.
// A connection that does not deliver a complete request head within 60 seconds is closed; heads are
// limited to 16 KiB. Thread contract: the handler is called on the connection threads, several at a
// time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http.hpp"

namespace orvik::gate {

using backend::HttpHeader;
using backend::HttpHeaders;

struct GateRequest {
  std::string method;   // as sent
  std::string target;   // the raw request target
  HttpHeaders headers;  // every header line, in order, names as sent

  // The first header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name, in order.
  [[nodiscard]] std::vector<std::string_view> headers_named(std::string_view name) const;
  // The first value of `key` in the query, decoded as a form; empty when there is none.
  [[nodiscard]] std::string query_value(std::string_view key) const;
  // The announced body length: 0 without a Content-Length header, nullopt for a value that is not
  // a non-negative decimal number.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
};

struct GateResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::string body;
};

// The connection a request arrived on.
class RequestChannel {
 public:
  RequestChannel() = default;
  virtual ~RequestChannel() = default;
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // Reads up to `length` bytes of the request body: fewer when the peer ends the stream first.
  // nullopt on a read error or time-out. Call at most once per request, with `length` already held
  // to the caller's limit (room for it is made at once).
  [[nodiscard]] virtual std::optional<std::string> read_body(std::size_t length) = 0;

  // Writes the answer (Content-Length is set from the body); returns false when the peer has gone.
  // A header that is not a valid HTTP header is skipped. Taken by value: a relayed body is moved
  // through, never copied.
  virtual bool respond(GateResponse response) = 0;
};

using RequestHandler = std::function<void(const GateRequest&, RequestChannel&)>;

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  [[nodiscard]] virtual std::uint16_t port() const = 0;

  // Starts thread `orvik-gate`, which accepts connections for the life of the process and serves
  // each on a thread `orvik-gate-request`. Call once.
  virtual void serve(RequestHandler handler) = 0;
};

// Binds 127.0.0.1 on a port the system chooses. The error is the system's error text.
[[nodiscard]] std::expected<std::unique_ptr<HttpServer>, std::string> bind_http_server();

}  // namespace orvik::gate
