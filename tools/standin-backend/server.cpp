#include "server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "common/mutex.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"
#include "dispatcher.hpp"
#include "test_ca.hpp"

namespace orvik::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 128ull * 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(60);  // also the keep-alive idle time
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One accepted connection with a private I/O context, run only by the connection's thread.
struct Connection {
  asio::io_context context{1};
  beast::tcp_stream stream{context};
  std::uint64_t serial = 0;  // set once accepted
};

// Why a connection's requests ended.
enum class Ending {
  closed,  // the client left, a request failed, an answer asked to close or dropped the connection
  idle,    // it waited longer than the idle limit for its next request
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

// Whether the client of a connection that waits for its answer has closed it, or sent more (a TLS
// close_notify, or a request it should not send before the answer): a look at the socket without
// blocking and without taking anything from it.
bool client_left(Connection& connection) {
  auto& socket = connection.stream.socket();
  beast::error_code error;
  socket.non_blocking(true, error);
  if (error) return false;
  char byte = 0;
  (void)socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
  beast::error_code ignored;
  socket.non_blocking(false, ignored);
  return error != asio::error::would_block && error != asio::error::try_again;
}

// Waits until a kept connection has something to read, or the client has closed it (true), or
// `limit` has passed or the connection was closed under it (false). The stream's own expiry is not
// used for this: it would close the socket, where a TLS connection still has its close_notify to
// send.
bool wait_for_next_request(Connection& connection, std::chrono::milliseconds limit) {
  auto& socket = connection.stream.socket();
  asio::steady_timer timer(connection.context, limit);
  bool readable = false;
  connection.context.restart();
  socket.async_wait(tcp::socket::wait_read, [&](beast::error_code error) {
    readable = !error;
    timer.cancel();
  });
  timer.async_wait([&](beast::error_code error) {
    if (!error) socket.cancel();
  });
  connection.context.run();
  return readable;
}

// Whether bytes of a next request have been read already: by the HTTP reader, or still held by
// the TLS layer.
bool holds_input(const beast::tcp_stream&, const beast::flat_buffer& buffer) {
  return buffer.size() > 0;
}
bool holds_input(ssl::stream<beast::tcp_stream&>& stream, const beast::flat_buffer& buffer) {
  return buffer.size() > 0 || SSL_has_pending(stream.native_handle()) == 1;
}

// Reads one request into a Request, keeping every header line in arrival order (the library's own
// message type groups repeated names together).
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(bool from_loopback, std::uint64_t connection) {
    request_.from_loopback = from_loopback;
    request_.connection = connection;
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
  }

  [[nodiscard]] Request& request() { return request_; }
  [[nodiscard]] unsigned version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.path = request_.target.substr(0, request_.target.find('?'));
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    request_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request_.body.append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request request_;
  unsigned version_ = 11;
};

// The status line and header block, written by hand so that header lines go out exactly in the
// answer's order.
std::string response_head(const Answer& answer, unsigned version, bool keep_alive) {
  const unsigned status = answer.status;
  std::string text =
      fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                  std::string_view(http::obsolete_reason(http::int_to_status(status))));
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) text += fmt::format("Content-Length: {}\r\n", answer.body.size());
  if (find_header(answer.headers, "Connection") == nullptr) {
    if (!keep_alive) text += "Connection: close\r\n";
    if (keep_alive && version == 10) text += "Connection: keep-alive\r\n";
  }
  return text + "\r\n";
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

struct AnswerForm {
  unsigned version = 11;  // 11 for HTTP/1.1
  bool keep_alive = true;
  bool head = false;  // the answer to a HEAD request: headers only
};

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
  std::jthread accept_thread;  // joined by stop()

  Mutex mutex;
  CondVar changed{mutex};  // signalled on stop and when a connection ends
  bool stopping GUARDED_BY(mutex) = false;
  std::set<std::shared_ptr<Connection>> live GUARDED_BY(mutex);
  // The connection threads: those whose connection has ended are joined at the next connection
  // and by stop().
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers GUARDED_BY(mutex);

  void accept_next();
  void begin(std::shared_ptr<Connection> connection);
  void serve(Connection& connection);
  template <class Stream>
  [[nodiscard]] Ending serve_requests(Stream& stream, Connection& connection, bool from_loopback);
  template <class Stream>
  bool write_answer(Stream& stream, Connection& connection, const Answer& answer,
                    const AnswerForm& form);
  [[nodiscard]] Answer dispatch(const Request& request);
  [[nodiscard]] bool is_stopping();
  [[nodiscard]] bool wait_unless_stopping(std::chrono::milliseconds delay);
  void stop();
};

void Server::Impl::accept_next() {
  auto connection = std::make_shared<Connection>();
  acceptor.async_accept(connection->stream.socket(), [this, connection](beast::error_code error) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!error) {
      // Answers go out at once: without this, Nagle's algorithm holds the last segment of a TLS
      // answer back until the client's delayed acknowledgement, some 40 ms on every connection.
      beast::error_code ignored;
      connection->stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      connection->serial = dispatcher.connections().count_accepted();
      begin(connection);
    }
    accept_next();
  });
}

// The connection thread's life: from here to the end of its connection.
void Server::Impl::begin(std::shared_ptr<Connection> connection) {
  MutexLock lock(mutex);
  if (stopping) return;
  std::erase_if(workers, [](Worker& worker) {
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  live.insert(connection);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers.push_back(
        {start_thread("standin-connection",
                      [this, connection, done]() mutable {
                        serve(*connection);
                        MutexLock lock(mutex);
                        live.erase(connection);
                        connection.reset();
                        done->store(true);
                        changed.signal_all();
                      }),
         done});
  } catch (const std::system_error&) {
    live.erase(connection);
  }
}

void Server::Impl::serve(Connection& connection) {
  beast::error_code error;
  const auto peer = connection.stream.socket().remote_endpoint(error);
  const bool from_loopback = !error && is_loopback(peer.address());
  if (!tls) {
    (void)serve_requests(connection.stream, connection, from_loopback);
  } else {
    ssl::stream<beast::tcp_stream&> stream(connection.stream, *tls);
    connection.stream.expires_after(kHandshakeTimeout);
    error = run_operation(connection, [&](auto handler) {
      stream.async_handshake(ssl::stream_base::server, std::move(handler));
    });
    if (!error && serve_requests(stream, connection, from_loopback) == Ending::idle) {
      // A close_notify, without waiting for the client's: with the receiving side shut, the
      // shutdown's read for the client's close_notify ends at once.
      connection.stream.socket().shutdown(tcp::socket::shutdown_receive, error);
      connection.stream.expires_after(kCloseNotifyTimeout);
      (void)run_operation(connection,
                          [&](auto handler) { stream.async_shutdown(std::move(handler)); });
    }
  }
  connection.stream.socket().shutdown(tcp::socket::shutdown_both, error);
  connection.stream.close();
}

template <class Stream>
Ending Server::Impl::serve_requests(Stream& stream, Connection& connection, bool from_loopback) {
  beast::flat_buffer buffer;
  // The idle limit of the wait for the next request, as it was when the last answer went out: a
  // client that has its answer knows which limit its connection waits under.
  std::optional<std::chrono::milliseconds> idle_limit;
  while (!is_stopping()) {
    if (idle_limit && !holds_input(stream, buffer) &&
        !wait_for_next_request(connection, *idle_limit)) {
      return is_stopping() ? Ending::closed : Ending::idle;
    }
    RequestReader reader(from_loopback, connection.serial);
    connection.stream.expires_after(kReadTimeout);
    auto error = run_operation(connection, [&](auto handler) {
      http::async_read_header(stream, buffer, reader, std::move(handler));
    });
    const Request& request = reader.request();
    const std::string* expect = find_header(request.headers, "Expect");
    if (!error && expect && equals_ignoring_ascii_case(*expect, "100-continue")) {
      connection.stream.expires_after(kWriteTimeout);
      error = run_operation(connection, [&](auto handler) {
        asio::async_write(stream, asio::buffer(kContinue), std::move(handler));
      });
    }
    if (!error && !reader.is_done()) {
      connection.stream.expires_after(kReadTimeout);
      error = run_operation(connection, [&](auto handler) {
        http::async_read(stream, buffer, reader, std::move(handler));
      });
    }
    if (error) {
      if (auto refusal = refusal_for(error)) {
        (void)write_answer(stream, connection, *refusal, {.version = 11, .keep_alive = false});
      }
      return Ending::closed;
    }
    reader.request().client_left = [&connection] { return client_left(connection); };
    const Answer answer = dispatch(request);
    if (answer.delay.count() > 0 && !wait_unless_stopping(answer.delay)) return Ending::closed;
    if (answer.drop) return Ending::closed;
    idle_limit = dispatcher.connections().idle_limit();
    const AnswerForm form{.version = reader.version(),
                          .keep_alive = reader.keep_alive() && !asks_to_close(answer),
                          .head = request.method == "HEAD"};
    if (!write_answer(stream, connection, answer, form) || !form.keep_alive) {
      return Ending::closed;
    }
  }
  return Ending::closed;
}

template <class Stream>
bool Server::Impl::write_answer(Stream& stream, Connection& connection, const Answer& answer,
                                const AnswerForm& form) {
  const std::string head = response_head(answer, form.version, form.keep_alive);
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head), asio::buffer(form.head ? std::string_view() : answer.body)};
  connection.stream.expires_after(kWriteTimeout);
  return !run_operation(
      connection, [&](auto handler) { asio::async_write(stream, buffers, std::move(handler)); });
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
  std::vector<Worker> ended;
  {
    MutexLock lock(mutex);
    while (!live.empty()) changed.wait();
    ended = std::move(workers);
  }
  for (Worker& worker : ended) worker.thread.join();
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
