/*
 * Runs a loopback listener on a kernel-chosen port, with one background thread that accepts
 * connections one at a time. The thread reads each connection to its end and appends its bytes to
 * received_ under mutex_. Other threads copy the list through received() or wait on it with
 * wait_for. Destroying the sink requests a stop, which the accept loop and read_to_end check every
 * 100 ms, and then joins the thread before the listener is closed.
 */
#include "support/posix/tcp_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "support/background_program.hpp"

namespace orvik::testing {
namespace {

constexpr int kPollMilliseconds = 100;
constexpr auto kConnectionLimit = std::chrono::seconds(30);

// Reads until the peer closes the connection or the limit passes.
std::string read_to_end(int fd, const std::stop_token& stop) {
  std::string bytes;
  // Each connection gets at most 30 s. A stop request ends the read early, keeping what has
  // arrived.
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  char buffer[16384];
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    // A poll timeout or error loops again, so the stop token and the deadline are checked at least
    // every 100 ms.
    if (::poll(&wait, 1, kPollMilliseconds) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

TcpSink::TcpSink() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port. getsockname then reads back
  // which one.
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only after listener_ and port_ are set, since serve reads listener_.
  thread_ = start_thread("tcp-sink", [this](std::stop_token stop) { serve(stop); });
}

TcpSink::~TcpSink() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
}

void TcpSink::serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd wait{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, kPollMilliseconds) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connections are served one at a time. Another sender waits in the backlog of 8 until this
    // one ends.
    std::string bytes = read_to_end(connection, stop);
    ::close(connection);
    // The lock is held only to append, not while reading.
    MutexLock lock(mutex_);
    received_.push_back(std::move(bytes));
  }
}

std::vector<std::string> TcpSink::received() const {
  MutexLock lock(mutex_);
  return received_;
}

bool TcpSink::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  // Each evaluation of the condition copies the whole list under mutex_ through received().
  return eventually([&] { return received().size() >= count; }, limit);
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace orvik::testing
