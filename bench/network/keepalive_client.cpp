/*
 * Implements the keep-alive client with an Asio and Beast class kept in an anonymous namespace;
 * connect builds it and opens the first connection. exchange reopens when an earlier failure or
 * reply left the connection closed, then writes the raw request and reads one response. Every
 * asynchronous step goes through run, which runs the private io_context until that step's handler
 * fires. Exactly one of the plain and TLS streams is live after open succeeds.
 */
#include "keepalive_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace orvik::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr std::string_view kLoopback = "127.0.0.1";

// Every operation runs asynchronously on the client's own I/O context, which the calling thread
// runs to the operation's end: it blocks as synchronous I/O would, while the stream's expiry bounds
// the wait.
class AsioClient final : public KeepAliveClient {
 public:
  // A CA file that fails to load is remembered rather than thrown, so construction always succeeds
  // and every later open returns the same message.
  AsioClient(std::uint16_t port, const std::filesystem::path& ca_file) : port_(port) {
    if (!ca_file.empty()) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_verify_mode(ssl::verify_peer);
      beast::error_code error;
      tls_->load_verify_file(ca_file.string(), error);
      if (error) setup_error_ = "cannot load " + ca_file.string() + ": " + error.message();
    }
  }

  // Clearing the buffer and both streams first makes a reopen start on a new socket, with no bytes
  // left over from the old connection.
  [[nodiscard]] std::expected<void, std::string> open() {
    if (!setup_error_.empty()) return std::unexpected(setup_error_);
    buffer_.clear();
    plain_.reset();
    secure_.reset();
    if (tls_) {
      secure_.emplace(context_, *tls_);
      secure_->set_verify_callback(ssl::host_name_verification(std::string(kLoopback)));
    } else {
      plain_.emplace(context_);
    }
    // The TLS stream's lowest layer is the same tcp_stream type, so the expiry, connect and socket
    // option below serve both cases.
    beast::tcp_stream& stream = secure_ ? beast::get_lowest_layer(*secure_) : *plain_;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopback), port_);
    stream.expires_after(kTimeout);
    if (auto error = run([&](auto done) { stream.async_connect(endpoint, done); }); error)
      return std::unexpected("connect: " + error.message());
    beast::error_code ignored;
    // A failure to turn off Nagle's algorithm only affects latency, so its error is dropped.
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (secure_) {
      auto error =
          run([&](auto done) { secure_->async_handshake(ssl::stream_base::client, done); });
      if (error) return std::unexpected("TLS handshake: " + error.message());
    }
    // Only set once every step has succeeded; after any failure it stays false, so the next
    // exchange tries again and counts another reconnect.
    open_ = true;
    return {};
  }

  std::expected<Reply, std::string> exchange(std::string_view request) override {
    if (!open_) {
      // Counts only reopens made here; the first open, made by connect, is not counted.
      ++reconnects_;
      if (auto opened = open(); !opened) return std::unexpected(opened.error());
    }
    return secure_ ? transfer(*secure_, request) : transfer(*plain_, request);
  }

  std::size_t reconnects() const override { return reconnects_; }

 private:
  template <class Start>
  beast::error_code run(Start start) {
    // Preset to a failure, so a run that ends without the handler having been called is not taken
    // as success.
    beast::error_code result = asio::error::operation_aborted;
    // A context whose run has returned stays stopped; without restart the next run would return at
    // once and start nothing.
    context_.restart();
    start([&result](beast::error_code error, auto&&...) { result = error; });
    context_.run();
    return result;
  }

  template <class Stream>
  std::expected<Reply, std::string> transfer(Stream& stream, std::string_view request) {
    // One expiry covers both the write and the read of this request.
    beast::get_lowest_layer(stream).expires_after(kTimeout);
    auto error = run([&](auto done) {
      asio::async_write(stream, asio::buffer(request.data(), request.size()), done);
    });
    if (error) {
      // After any write or read error the connection counts as closed.
      open_ = false;
      return std::unexpected("write: " + error.message());
    }
    http::response<http::string_body> response;
    // buffer_ lives across requests, so bytes read past one response are kept for the next read on
    // the same connection.
    error = run([&](auto done) { http::async_read(stream, buffer_, response, done); });
    if (error) {
      open_ = false;
      return std::unexpected("read: " + error.message());
    }
    // When the response does not allow the connection to be kept, the next exchange opens a new
    // one.
    if (!response.keep_alive()) open_ = false;
    return Reply{.status = response.result_int(), .body_size = response.body().size()};
  }

  // Constant after construction.
  const std::uint16_t port_;
  std::optional<ssl::context> tls_;
  std::string setup_error_;

  asio::io_context context_{1};
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  std::size_t reconnects_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<KeepAliveClient>, std::string> KeepAliveClient::connect(
    std::uint16_t port, const std::filesystem::path& ca_file) {
  // If the first open fails, its message is returned and the client is destroyed.
  auto client = std::make_unique<AsioClient>(port, ca_file);
  if (auto opened = client->open(); !opened) return std::unexpected(opened.error());
  return client;
}

}  // namespace orvik::bench
