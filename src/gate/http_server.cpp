// The only file of the gate that sees Boost.Beast and Asio.

#include "gate/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <chrono>

#include "common/text.hpp"
#include "common/thread.hpp"

namespace orvik::gate {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHeadTimeout = 60s;
constexpr auto kBodyReadTimeout = 60s;
constexpr auto kWriteTimeout = 300s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_header(const HttpHeader& header) {
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) return false;
  return std::ranges::none_of(header.value,
                              [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One connection: its own I/O context, so that every read and write can carry a deadline while the
// thread otherwise works synchronously.
class Connection final : public RequestChannel {
 public:
  Connection(std::unique_ptr<net::io_context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket)) {}

  void serve(const RequestHandler& handler) {
    while (true) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the handlers read and limit bodies themselves
      beast::error_code error;
      stream_.expires_after(kHeadTimeout);
      http::async_read_header(stream_, buffer_, parser,
                              [&](beast::error_code e, std::size_t) { error = e; });
      run();
      if (error) {
        if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
          keep_alive_ = false;
          (void)respond({.status = 400,
                         .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                         .body = "Bad request"});
        }
        break;
      }
      const auto& message = parser.get();
      GateRequest request{.method = std::string(message.method_string()),
                          .target = std::string(message.target())};
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      head_request_ = equals_ignoring_ascii_case(request.method, "HEAD");
      keep_alive_ = parser.keep_alive();
      body_length_ = parser.content_length().value_or(0);
      body_chunked_ = parser.chunked();
      body_consumed_ = 0;
      body_read_ = false;

      handler(request, *this);

      const bool body_left = body_chunked_ || body_consumed_ < body_length_;
      if (!keep_alive_ || body_left || !stream_.socket().is_open()) break;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  std::optional<std::string> read_body(std::size_t length) override {
    if (body_read_) return std::nullopt;
    body_read_ = true;
    // The bytes read with the head come first; the rest is read straight into place.
    std::string body(length, '\0');
    std::size_t received = net::buffer_copy(net::buffer(body), buffer_.data());
    buffer_.consume(received);
    while (received < length) {
      beast::error_code error;
      std::size_t got = 0;
      stream_.expires_after(kBodyReadTimeout);
      stream_.async_read_some(net::buffer(body.data() + received, length - received),
                              [&](beast::error_code e, std::size_t n) {
                                error = e;
                                got = n;
                              });
      run();
      received += got;
      if (error == net::error::eof) break;  // a body that ends early is taken as received
      if (error) return std::nullopt;
    }
    body.resize(received);
    body_consumed_ = received;
    if (received < length) keep_alive_ = false;
    return body;
  }

  bool respond(GateResponse response) override {
    http::response<http::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status));
    for (const HttpHeader& header : response.headers) {
      if (is_valid_header(header)) message.insert(header.name, header.value);
    }
    const bool body_left = body_chunked_ || body_consumed_ < body_length_;
    if (body_left) keep_alive_ = false;  // the unread body would be taken for the next request
    message.keep_alive(keep_alive_);
    if (head_request_) {
      message.content_length(response.body.size());
    } else {
      message.body() = std::move(response.body);
      message.prepare_payload();
    }
    beast::error_code error;
    stream_.expires_after(kWriteTimeout);
    if (head_request_) {
      http::response_serializer<http::string_body> serializer(message);
      http::async_write_header(stream_, serializer,
                               [&](beast::error_code e, std::size_t) { error = e; });
      run();
    } else {
      http::async_write(stream_, message, [&](beast::error_code e, std::size_t) { error = e; });
      run();
    }
    if (error) keep_alive_ = false;
    return !error;
  }

 private:
  void run() {
    context_->restart();
    context_->run();
  }

  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool keep_alive_ = true;
  bool head_request_ = false;
  std::uint64_t body_length_ = 0;
  std::uint64_t body_consumed_ = 0;
  bool body_chunked_ = false;
  bool body_read_ = false;
};

// Shared by the server handle and the accepting thread, which outlives the handle.
struct Listener {
  net::io_context context;
  tcp::acceptor acceptor{context};
  RequestHandler handler;
};

void accept_forever(const std::shared_ptr<Listener>& listener) {
  while (true) {
    auto context = std::make_unique<net::io_context>(1);
    beast::error_code error;
    tcp::socket socket = listener->acceptor.accept(*context, error);
    if (error) {
      // Out of descriptors, for example: give the system a moment instead of spinning.
      if (error != net::error::connection_aborted) std::this_thread::sleep_for(50ms);
      continue;
    }
    try {
      start_thread("orvik-gate-request", [listener, context = std::move(context),
                                          socket = std::move(socket)]() mutable {
        Connection connection(std::move(context), std::move(socket));
        connection.serve(listener->handler);
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is dropped, and closed with the socket.
    }
  }
}

class BeastServer final : public HttpServer {
 public:
  BeastServer(std::shared_ptr<Listener> listener, std::uint16_t port)
      : listener_(std::move(listener)), port_(port) {}
  std::uint16_t port() const override { return port_; }

  void serve(RequestHandler handler) override {
    listener_->handler = std::move(handler);
    start_thread("orvik-gate", [listener = listener_] { accept_forever(listener); }).detach();
  }

 private:
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_;
};

}  // namespace

std::optional<std::string_view> GateRequest::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string GateRequest::query_value(std::string_view key) const {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return {};
  for (const auto& param : url->params()) {
    if (param.key == key) return param.has_value ? std::string(param.value) : std::string();
  }
  return {};
}

std::optional<std::uint64_t> GateRequest::content_length() const {
  const auto value = header("Content-Length");
  if (!value) return 0;
  return parse_decimal<std::uint64_t>(trim(*value));
}

std::vector<std::string_view> GateRequest::headers_named(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HttpHeader& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

std::expected<std::unique_ptr<HttpServer>, std::string> bind_http_server() {
  auto listener = std::make_shared<Listener>();
  beast::error_code error;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(endpoint.protocol(), error);
  if (!error) listener->acceptor.bind(endpoint, error);
  if (!error) listener->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  const std::uint16_t port = listener->acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(error.message());
  return std::make_unique<BeastServer>(listener, port);
}

}  // namespace orvik::gate
