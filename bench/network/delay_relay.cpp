// A TCP relay that puts a far network between its clients and one upstream server, for the
// far-backend rig where the kernel has no netem: every byte waits half the round-trip time in each
// direction, and a new connection passes nothing towards the server for one round trip after it
// was accepted, as a TCP handshake over that network would hold it. An end or a reset is passed on
// after the same delay as the bytes before it.
//
//   orvik_delay_relay --upstream HOST:PORT --rtt-ms N [--listen 127.0.0.1:0]
//
// Prints the port it listens on as one line once it listens, then relays until SIGTERM or SIGINT.
// With --rtt-ms 0 it is a plain forwarder (the rig's netem path, where the delay is the kernel's).
// One thread runs every connection; at most 1 MiB waits in either direction of a connection
// before the relay stops reading that side.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMostWaiting = 1024 * 1024;

struct Settings {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "0";
  std::string upstream_host;
  std::string upstream_port;
  std::chrono::microseconds rtt{0};
};

// One direction of a relayed connection: what was read from `from`, each piece with the time it
// may be written to `to`.
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  enum class Kind { bytes, end, reset };
  struct Piece {
    Clock::time_point due;
    Kind kind;
    std::string bytes;
  };

  // `owner` keeps both sockets; it lives as long as this direction has work.
  Direction(std::shared_ptr<void> owner, tcp::socket& from, tcp::socket& to,
            std::chrono::microseconds delay, Clock::time_point opens)
      : owner_(std::move(owner)),
        from_(from),
        to_(to),
        timer_(from.get_executor()),
        delay_(delay),
        opens_(opens) {}

  void start() { read(); }

 private:
  void read() {
    reading_ = true;
    auto self = shared_from_this();
    from_.async_read_some(asio::buffer(buffer_), [self](error_code error, std::size_t size) {
      self->reading_ = false;
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        self->queue(Kind::bytes, std::string(self->buffer_.data(), size));
        if (self->waiting_ < kMostWaiting) self->read();
        return;
      }
      self->queue(error == asio::error::eof ? Kind::end : Kind::reset, {});
    });
  }

  void queue(Kind kind, std::string bytes) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = std::max(now, opens_) + delay_;
    waiting_ += bytes.size();
    pieces_.push_back({due, kind, std::move(bytes)});
    if (!writing_) write_next();
  }

  void write_next() {
    if (pieces_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    timer_.expires_at(pieces_.front().due);
    auto self = shared_from_this();
    timer_.async_wait([self](error_code error) {
      if (error) return;
      Piece& piece = self->pieces_.front();
      if (piece.kind == Kind::bytes) {
        asio::async_write(self->to_, asio::buffer(piece.bytes),
                          [self](error_code error, std::size_t) { self->written(error); });
        return;
      }
      error_code ignored;
      if (piece.kind == Kind::end) {
        self->to_.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        self->to_.set_option(asio::socket_base::linger(true, 0), ignored);
        self->to_.close(ignored);
      }
      self->pieces_.clear();
      self->writing_ = false;
      self->finished_ = true;
    });
  }

  void written(error_code error) {
    if (error) {
      // The receiver is gone: so is the relayed connection, both ways.
      error_code ignored;
      from_.close(ignored);
      to_.close(ignored);
      pieces_.clear();
      writing_ = false;
      finished_ = true;
      return;
    }
    waiting_ -= pieces_.front().bytes.size();
    pieces_.pop_front();
    if (!reading_ && !finished_ && waiting_ < kMostWaiting &&
        (pieces_.empty() || pieces_.back().kind == Kind::bytes)) {
      read();
    }
    write_next();
  }

  const std::shared_ptr<void> owner_;
  tcp::socket& from_;
  tcp::socket& to_;
  asio::steady_timer timer_;
  const std::chrono::microseconds delay_;
  const Clock::time_point opens_;
  std::array<char, kChunk> buffer_{};
  std::deque<Piece> pieces_;
  std::size_t waiting_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

// A client connection and its upstream connection; it lives while either direction has work, and
// its sockets close when it goes.
class Relayed : public std::enable_shared_from_this<Relayed> {
 public:
  Relayed(tcp::socket client, const Settings& settings)
      : client_(std::move(client)), upstream_(client_.get_executor()), settings_(settings) {}

  void start(const tcp::resolver::results_type& upstream) {
    const Clock::time_point accepted = Clock::now();
    auto self = shared_from_this();
    asio::async_connect(
        upstream_, upstream, [self, accepted](error_code error, const tcp::endpoint&) {
          error_code ignored;
          if (error) {
            self->client_.close(ignored);
            return;
          }
          self->client_.set_option(tcp::no_delay(true), ignored);
          self->upstream_.set_option(tcp::no_delay(true), ignored);
          const auto half = self->settings_.rtt / 2;
          std::make_shared<Direction>(self, self->client_, self->upstream_, half,
                                      accepted + self->settings_.rtt)
              ->start();
          std::make_shared<Direction>(self, self->upstream_, self->client_, half, accepted)
              ->start();
        });
  }

 private:
  tcp::socket client_;
  tcp::socket upstream_;
  const Settings& settings_;
};

void accept_next(tcp::acceptor& acceptor, const tcp::resolver::results_type& upstream,
                 const Settings& settings) {
  acceptor.async_accept([&acceptor, &upstream, &settings](error_code error, tcp::socket client) {
    if (error == asio::error::operation_aborted) return;
    if (!error) std::make_shared<Relayed>(std::move(client), settings)->start(upstream);
    accept_next(acceptor, upstream, settings);
  });
}

bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return true;
}

bool parse_arguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--listen") {
      if (!split_host_port(value, settings.listen_host, settings.listen_port)) return false;
    } else if (name == "--upstream") {
      if (!split_host_port(value, settings.upstream_host, settings.upstream_port)) return false;
    } else if (name == "--rtt-ms") {
      double ms = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (error != std::errc() || end != value.data() + value.size() || ms < 0) return false;
      settings.rtt = std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !settings.upstream_host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse_arguments(argc, argv, settings)) {
    std::cerr << "usage: orvik_delay_relay --upstream HOST:PORT --rtt-ms N [--listen HOST:PORT]\n";
    return 2;
  }
  try {
    asio::io_context context(1);
    tcp::resolver resolver(context);
    const auto upstream = resolver.resolve(settings.upstream_host, settings.upstream_port);
    const tcp::endpoint listen =
        *resolver.resolve(settings.listen_host, settings.listen_port, tcp::resolver::passive)
             .begin();
    tcp::acceptor acceptor(context, listen);
    std::cout << acceptor.local_endpoint().port() << std::endl;
    accept_next(acceptor, upstream, settings);
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&context](error_code, int) { context.stop(); });
    context.run();
  } catch (const std::exception& error) {
    std::cerr << "orvik_delay_relay: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
