#pragma once

// The gate's HTTP/1.1 server on a loopback port. It parses request heads and hands each request,
// with a channel to read its body and write its answer, to one handler; the handler decides
// everything else. Connections are kept alive; each is served on its own thread, requests in order.
// A connection that does not deliver a complete request head within 60 seconds is closed; heads are
// limited to 16 KiB. At most `connection_limit` connections are served at once: at the limit a new
// connection makes room by closing the one that has waited longest for a request head, or waits
// for a request to end when every connection serves one; later connections wait in the listen
// queue meanwhile. Thread contract: the handler is called
// on the connection threads, several at a time; `stop` may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "platform/peer_filter.hpp"

namespace orvik::gate {

using http::HttpHeader;
using http::HttpHeaders;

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
  // A header that is not a valid HTTP header (a name that is not a token; CR, LF or NUL in the
  // value; a line longer than 65,535 bytes) is skipped. Taken by value: a relayed body is moved
  // through, never copied.
  virtual bool respond(GateResponse response) = 0;
};

using RequestHandler = std::function<void(const GateRequest&, RequestChannel&)>;

// The two ends of an accepted connection, as the server sees them.
using ConnectionEnds = platform::TcpConnection;
// Decides whether an accepted connection is served; a refused one is closed without an answer.
using platform::ConnectionFilter;

struct HttpServerOptions {
  std::size_t connection_limit = 64;
  ConnectionFilter admit;  // empty: every connection
  std::string thread_name = "orvik-gate";  // the accepting thread; connections add "-request"
};

class HttpServer {
 public:
  HttpServer() = default;
  virtual ~HttpServer() = default;  // stops first
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] virtual std::uint16_t port() const = 0;

  // Starts the accepting thread, which serves each connection on a thread of its own. Call once.
  virtual void serve(RequestHandler handler) = 0;

  // Stops accepting, cuts every connection (the answer of a request in progress is not sent) and
  // joins every thread; a handler busy with long work is waited for, so the caller ends such work
  // first. Safe to call again.
  virtual void stop() = 0;

  // Connections being served now (for tests and the trace).
  [[nodiscard]] virtual std::size_t connection_count() const = 0;
};

// Binds 127.0.0.1 on a port the system chooses. The error is the system's error text.
[[nodiscard]] std::expected<std::unique_ptr<HttpServer>, std::string> bind_http_server(
    HttpServerOptions options = {});

}  // namespace orvik::gate
