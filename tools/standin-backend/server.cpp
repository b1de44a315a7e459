#include "server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "answers.hpp"
#include "common/mutex.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "dispatcher.hpp"
#include "test_ca.hpp"

namespace orvik::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 128ull * 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(60);  // also the keep-alive idle time
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// One accepted connection with a private I/O context, run only by the connection's thread.
struct Connection {
  asio::io_context context{1};
  beast::tcp_stream stream{context};
};

// Runs one asynchronous operation to its end on the connection's own context: the thread blocks as
// in synchronous I/O, while the stream's expiry bounds the wait.
template <class Start>
beast::error_code run_operation(Connection& connection, Start start) {
  beast::error_code result = asio::error::operation_aborted;
  connection.context.restart();
  start([&result](beast::error_code error, auto&&...) { result = error; });
  connection.context.run();
  return result;
}

bool is_loopback(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

Request to_request(const HttpRequest& message, bool from_loopback) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  request.from_loopback = from_loopback;
  return request;
}

bool asks_to_close(const Answer& answer) {
  for (const auto& [name, value] : answer.headers) {
    if (equals_ignoring_ascii_case(name, "Connection") &&
        to_lower_ascii(value).find("close") != std::string::npos) {
      return true;
    }
  }
  return answer.close;
}

// The answer to a request that could not be read, or nullopt when the connection just ends.
std::optional<Answer> refusal_for(const beast::error_code& error) {
  if (error == http::error::header_limit) {
    return error_answer(431, "Заголовки запроса слишком велики.", "headers_too_large");
  }
  if (error == http::error::body_limit) {
    return error_answer(413, "Тело запроса слишком велико.", "body_too_large");
  }
  if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return error_answer(400, "Запрос не разобран.", "bad_request");
  }
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Dispatcher& dispatcher) : dispatcher(dispatcher) {}

  // Constant after start.
  Dispatcher& dispatcher;
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  // Used only by the accept thread once it runs (and by start() before).
  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  std::thread accept_thread;  // joined by stop()

  Mutex mutex;
  CondVar changed{mutex};  // signalled on stop and when a connection ends
  bool stopping GUARDED_BY(mutex) = false;
  std::set<std::shared_ptr<Connection>> live GUARDED_BY(mutex);

  void accept_next();
  void begin(std::shared_ptr<Connection> connection);
  void serve(Connection& connection);
  template <class Stream>
  void serve_requests(Stream& stream, Connection& connection, bool from_loopback);
  template <class Stream>
  bool write_answer(Stream& stream, Connection& connection, Answer answer, unsigned version,
                    bool keep_alive);
  [[nodiscard]] Answer dispatch(const Request& request);
  [[nodiscard]] bool is_stopping();
  [[nodiscard]] bool wait_unless_stopping(std::chrono::milliseconds delay);
  void stop();
};

void Server::Impl::accept_next() {
  auto connection = std::make_shared<Connection>();
  acceptor.async_accept(connection->stream.socket(), [this, connection](beast::error_code error) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!error) begin(connection);
    accept_next();
  });
}

// The connection thread's life: from here to the end of its connection.
void Server::Impl::begin(std::shared_ptr<Connection> connection) {
  {
    MutexLock lock(mutex);
    if (stopping) return;
    live.insert(connection);
  }
  try {
    start_thread("standin-connection", [this, connection] {
      serve(*connection);
      MutexLock lock(mutex);
      live.erase(connection);
      changed.signal_all();
    }).detach();
  } catch (const std::system_error&) {
    MutexLock lock(mutex);
    live.erase(connection);
  }
}

void Server::Impl::serve(Connection& connection) {
  beast::error_code error;
  const auto peer = connection.stream.socket().remote_endpoint(error);
  const bool from_loopback = !error && is_loopback(peer.address());
  if (!tls) {
    serve_requests(connection.stream, connection, from_loopback);
  } else {
    ssl::stream<beast::tcp_stream&> stream(connection.stream, *tls);
    connection.stream.expires_after(kHandshakeTimeout);
    error = run_operation(connection, [&](auto handler) {
      stream.async_handshake(ssl::stream_base::server, std::move(handler));
    });
    if (!error) serve_requests(stream, connection, from_loopback);
  }
  connection.stream.socket().shutdown(tcp::socket::shutdown_both, error);
  connection.stream.close();
}

template <class Stream>
void Server::Impl::serve_requests(Stream& stream, Connection& connection, bool from_loopback) {
  beast::flat_buffer buffer;
  while (!is_stopping()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    connection.stream.expires_after(kReadTimeout);
    auto error = run_operation(connection, [&](auto handler) {
      http::async_read_header(stream, buffer, parser, std::move(handler));
    });
    if (!error && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      connection.stream.expires_after(kWriteTimeout);
      error = run_operation(connection, [&](auto handler) {
        http::async_write(stream, proceed, std::move(handler));
      });
    }
    if (!error && !parser.is_done()) {
      connection.stream.expires_after(kReadTimeout);
      error = run_operation(connection, [&](auto handler) {
        http::async_read(stream, buffer, parser, std::move(handler));
      });
    }
    if (error) {
      if (auto refusal = refusal_for(error)) {
        (void)write_answer(stream, connection, std::move(*refusal), 11, false);
      }
      return;
    }
    const HttpRequest& message = parser.get();
    Answer answer = dispatch(to_request(message, from_loopback));
    if (answer.delay.count() > 0 && !wait_unless_stopping(answer.delay)) return;
    if (answer.drop) return;
    const bool keep_alive = message.keep_alive() && !asks_to_close(answer);
    if (!write_answer(stream, connection, std::move(answer), message.version(), keep_alive) ||
        !keep_alive) {
      return;
    }
  }
}

template <class Stream>
bool Server::Impl::write_answer(Stream& stream, Connection& connection, Answer answer,
                                unsigned version, bool keep_alive) {
  http::response<http::string_body> response;
  try {
    response.version(version);
    response.result(answer.status);
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    response.keep_alive(keep_alive);
  } catch (const std::exception&) {
    return false;
  }
  connection.stream.expires_after(kWriteTimeout);
  return !run_operation(
      connection, [&](auto handler) { http::async_write(stream, response, std::move(handler)); });
}

Answer Server::Impl::dispatch(const Request& request) {
  try {
    return dispatcher.handle(request);
  } catch (const std::exception& error) {
    return error_answer(500, "Внутренняя ошибка сервера.", "internal_error");
  }
}

bool Server::Impl::is_stopping() {
  MutexLock lock(mutex);
  return stopping;
}

bool Server::Impl::wait_unless_stopping(std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  MutexLock lock(mutex);
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    changed.wait_for(deadline - now);
  }
  return false;
}

void Server::Impl::stop() {
  {
    MutexLock lock(mutex);
    stopping = true;
    for (const auto& connection : live) {
      // Runs on the connection's thread at its next (or current) operation, which then fails.
      asio::post(connection->context, [raw = connection.get()] {
        beast::error_code ignored;
        raw->stream.socket().close(ignored);
      });
    }
    changed.signal_all();
  }
  asio::post(accept_context, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  if (accept_thread.joinable()) accept_thread.join();
  MutexLock lock(mutex);
  while (!live.empty()) changed.wait();
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& host,
                                                                  std::uint16_t port,
                                                                  const TlsIdentity* identity,
                                                                  Dispatcher& dispatcher) {
  auto impl = std::make_unique<Impl>(dispatcher);
  const std::string where = host + " port " + std::to_string(port);
  try {
    if (identity) {
      auto& context = impl->tls.emplace(ssl::context::tls_server);
      context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
      context.use_certificate_chain(asio::buffer(identity->certificate_chain_pem));
      context.use_private_key(asio::buffer(identity->private_key_pem), ssl::context::pem);
    }
    tcp::resolver resolver(impl->accept_context);
    const auto endpoints = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive);
    const tcp::endpoint endpoint = *endpoints.begin();
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen(asio::socket_base::max_listen_connections);
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& error) {
    return std::unexpected("cannot listen on " + where + ": " + error.what());
  }
  impl->accept_next();
  Impl& running = *impl;
  impl->accept_thread =
      start_thread("standin-accept", [&running] { running.accept_context.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

struct TerminationSignals::Impl {
  asio::io_context context{1};
  asio::signal_set signals{context, SIGINT, SIGTERM};
};

TerminationSignals::TerminationSignals() : impl_(std::make_unique<Impl>()) {}

TerminationSignals::~TerminationSignals() = default;

void TerminationSignals::wait() {
  impl_->signals.async_wait([](const beast::error_code&, int) {});
  impl_->context.run();
}

}  // namespace orvik::standin
