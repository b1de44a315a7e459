// The only file of the gate that sees Boost.Beast and Asio.

#include "gate/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <list>

#include "common/mutex.hpp"
#include "common/stop_wait.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"
#include "trace/trace.hpp"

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

// Beast refuses (throws on) a field whose name or value, with two bytes of its own, passes 65,535
// bytes; the whole line is held under that.
constexpr std::size_t kLongestHeaderLine = 65'535;

bool is_valid_header(const HttpHeader& header) {
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) return false;
  if (header.name.size() + header.value.size() + 4 > kLongestHeaderLine) return false;
  return std::ranges::none_of(header.value,
                              [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connection: its own I/O context, so that every read and write can carry a deadline while its
// thread otherwise works synchronously. Other threads reach it only through `cut` and
// `cut_if_waiting`, which post to that context, and through the atomics.
class Connection final : public RequestChannel {
 public:
  Connection(std::unique_ptr<net::io_context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket)) {}

  void serve(const RequestHandler& handler) {
    while (!stop_requested_.load()) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the handlers read and limit bodies themselves
      beast::error_code error;
      stream_.expires_after(kHeadTimeout);
      waiting_for_head_ = true;
      waiting_since_ns_.store(steady_now_ns());
      http::async_read_header(stream_, buffer_, parser,
                              [&](beast::error_code e, std::size_t) { error = e; });
      run();
      waiting_for_head_ = false;
      waiting_since_ns_.store(0);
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
    close();
    finished_.store(true);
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
      if (!is_valid_header(header)) continue;
      try {
        message.insert(header.name, header.value);
      } catch (const std::exception&) {
        // A header the library still refuses is skipped like any other invalid one.
      }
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

  // Any thread: ends the connection; a request in progress is not answered (its socket closes at
  // the connection's next wait).
  void cut() {
    stop_requested_.store(true);
    net::post(*context_, [this] { close(); });
  }

  // Any thread: ends the connection if it is still waiting for a request head when its thread gets
  // to it (a request that arrived meanwhile is served).
  void cut_if_waiting() {
    net::post(*context_, [this] {
      if (waiting_for_head_) close();
    });
  }

  // Since when the connection has waited for a request head, on the steady clock in nanoseconds;
  // 0 while it serves a request.
  [[nodiscard]] std::int64_t waiting_since_ns() const { return waiting_since_ns_.load(); }
  [[nodiscard]] bool finished() const { return finished_.load(); }

 private:
  void run() {
    context_->restart();
    context_->run();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::int64_t> waiting_since_ns_{0};
  std::atomic<bool> finished_{false};

  // The connection's own thread only.
  beast::flat_buffer buffer_;
  bool waiting_for_head_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  std::uint64_t body_length_ = 0;
  std::uint64_t body_consumed_ = 0;
  bool body_chunked_ = false;
  bool body_read_ = false;
};

// A connection and the thread that serves it; the thread ends before the connection is destroyed.
struct ConnectionSlot {
  std::unique_ptr<Connection> connection;
  std::jthread thread;
};

class BeastServer final : public HttpServer {
 public:
  explicit BeastServer(HttpServerOptions options)
      : options_(std::move(options)), acceptor_(accept_context_) {}

  ~BeastServer() override { stop(); }

  // The error is the system's error text.
  [[nodiscard]] std::expected<void, std::string> bind() {
    beast::error_code error;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (!error) port_ = acceptor_.local_endpoint(error).port();
    if (error) return std::unexpected(error.message());
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void serve(RequestHandler handler) override {
    handler_ = std::move(handler);
    accept_thread_ = start_thread(options_.thread_name,
                                  [this](std::stop_token stop) { accept_until(stop); });
  }

  void stop() override {
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (accept_thread_.joinable()) {
      accept_thread_.request_stop();
      net::post(accept_context_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
      });
      accept_thread_.join();
    }
    std::list<ConnectionSlot> slots;
    {
      MutexLock lock(mutex_);
      slots = std::move(slots_);
    }
    for (ConnectionSlot& slot : slots) slot.connection->cut();
    for (ConnectionSlot& slot : slots) slot.thread.join();
  }

  std::size_t connection_count() const override {
    MutexLock lock(mutex_);
    return std::ranges::count_if(slots_, [](const ConnectionSlot& s) {
      return !s.connection->finished();
    });
  }

 private:
  void accept_until(const std::stop_token& stop) {
    auto pause = 10ms;
    while (!stop.stop_requested()) {
      auto context = std::make_unique<net::io_context>(1);
      tcp::socket socket(*context);
      beast::error_code error = net::error::would_block;
      acceptor_.async_accept(socket, [&](beast::error_code e) { error = e; });
      accept_context_.restart();
      accept_context_.run();
      if (stop.stop_requested()) break;
      if (error) {
        // Out of descriptors, for example: wait a little longer each time instead of spinning.
        if (wait_unless_stopped(stop, pause)) break;
        pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
        continue;
      }
      pause = 10ms;
      admit(std::move(context), std::move(socket), stop);
    }
  }

  // Takes the context and the socket only when the connection is served: a refused socket must
  // close before its context goes, and the accepting loop's own objects end in that order.
  void admit(std::unique_ptr<net::io_context>&& context, tcp::socket&& socket,
             const std::stop_token& stop) {
    if (options_.admit) {
      beast::error_code local_error;
      beast::error_code remote_error;
      const tcp::endpoint local = socket.local_endpoint(local_error);
      const tcp::endpoint remote = socket.remote_endpoint(remote_error);
      if (local_error || remote_error ||
          !options_.admit({.local_address = local.address().to_string(),
                           .local_port = local.port(),
                           .remote_address = remote.address().to_string(),
                           .remote_port = remote.port()})) {
        return;  // closed unanswered with the socket
      }
    }
    if (!wait_for_room(stop)) return;
    MutexLock lock(mutex_);
    if (stopped_) return;
    ConnectionSlot& slot = slots_.emplace_back();
    slot.connection = std::make_unique<Connection>(std::move(context), std::move(socket));
    try {
      slot.thread = start_thread(options_.thread_name + "-request",
                                 [connection = slot.connection.get(), this] {
                                   connection->serve(handler_);
                                 });
    } catch (const std::system_error&) {
      trace("gate: no thread for a connection, it is closed");
      slots_.pop_back();
    }
  }

  // Joins the connections that have ended.
  void reap() EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    std::erase_if(slots_, [](ConnectionSlot& slot) {
      if (!slot.connection->finished()) return false;
      slot.thread.join();
      return true;
    });
  }

  // Below the limit at once. At the limit, cuts the connection that has waited longest for a
  // request head and waits until it has ended; when every connection is serving a request, waits
  // for one to end. Meanwhile new connections wait in the listen queue, so neither the thread count
  // nor the connection count passes the limit. False when the server stops first.
  bool wait_for_room(const std::stop_token& stop) {
    bool told = false;
    const Connection* last_cut = nullptr;
    while (true) {
      {
        MutexLock lock(mutex_);
        if (stopped_) return false;
        reap();
        if (slots_.size() < options_.connection_limit) return true;
        Connection* oldest = nullptr;
        for (const ConnectionSlot& slot : slots_) {
          const std::int64_t since = slot.connection->waiting_since_ns();
          if (since != 0 && (!oldest || since < oldest->waiting_since_ns())) {
            oldest = slot.connection.get();
          }
        }
        if (oldest && oldest != last_cut) {
          oldest->cut_if_waiting();
          last_cut = oldest;
        } else if (!oldest && !told) {
          trace("gate: every connection serves a request, a new one waits");
          told = true;
        }
      }
      if (wait_unless_stopped(stop, 1ms)) return false;
    }
  }

  // Constant after construction.
  const HttpServerOptions options_;
  net::io_context accept_context_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  RequestHandler handler_;  // set once before the accepting thread starts

  std::jthread accept_thread_;  // started by serve, joined by stop

  mutable Mutex mutex_;
  std::list<ConnectionSlot> slots_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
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

std::expected<std::unique_ptr<HttpServer>, std::string> bind_http_server(
    HttpServerOptions options) {
  auto server = std::make_unique<BeastServer>(std::move(options));
  if (auto bound = server->bind(); !bound) return std::unexpected(std::move(bound.error()));
  return server;
}

}  // namespace orvik::gate
