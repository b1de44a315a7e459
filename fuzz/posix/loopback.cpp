/*
 * Gives the fuzzers a loopback TCP client that sends bytes to a local port and collects the reply
 * within one deadline, a port that is bound but never listens so connections to it are refused,
 * and a count of this process's threads by name. loopback_exchange connects without blocking, then
 * interleaves writes and reads, half-closing after the last byte so the server sees the end of its
 * input. RefusingPort keeps its socket open while it lives, which keeps the port reserved.
 */
#include "posix/loopback.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvik::fuzz {
namespace {

class Socket {
 public:
  // Non-blocking, so connect, send and recv never stall past the deadline; fd_ is negative when
  // creation fails, and the destructor then closes nothing.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

using SteadyClock = std::chrono::steady_clock;

// Waits for `events` until `until`; false when the time is up first.
bool wait_for(int fd, short events, SteadyClock::time_point until, short& revents) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    // Under one millisecond left counts as time up, so poll never gets a zero or negative timeout.
    if (left.count() <= 0) return false;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // An interrupted poll retries with the time left worked out again.
    if (ready < 0 && errno == EINTR) continue;
    // A zero result is the timeout; any other poll failure is reported the same way.
    if (ready <= 0) return false;
    revents = entry.revents;
    return true;
  }
}

}  // namespace

LoopbackReply loopback_exchange(std::uint16_t port, std::string_view bytes,
                                 std::chrono::milliseconds deadline) {
  LoopbackReply reply;
  const auto until = SteadyClock::now() + deadline;
  const Socket socket;
  if (socket.fd() < 0) return reply;
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  short revents = 0;
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect normally returns EINPROGRESS; once writable, the attempt has finished
    // and SO_ERROR tells whether it succeeded, for example ECONNREFUSED from a refusing port.
    if (errno != EINPROGRESS || !wait_for(socket.fd(), POLLOUT, until, revents)) return reply;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return reply;
    }
  }
  reply.connected = true;

  // Writing and reading interleave: a server may answer (and close) before it has read it all.
  bool sending = true;
  char chunk[16384];
  while (true) {
    const short events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0));
    if (!wait_for(socket.fd(), events, until, revents)) {
      reply.timed_out = true;
      return reply;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(socket.fd(), chunk, sizeof chunk, 0);
      // The peer closed, so the reply is complete and not timed out.
      if (got == 0) return reply;
      if (got < 0 && errno != EAGAIN && errno != EINTR) return reply;
      if (got > 0) reply.received.append(chunk, static_cast<std::size_t>(got));
    }
    if (sending && (revents & POLLOUT)) {
      if (!bytes.empty()) {
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
        // A hard send error drops the unsent rest, so the exchange half-closes and keeps reading
        // what the server already sent.
        if (sent < 0 && errno != EAGAIN && errno != EINTR) bytes = {};
      }
      if (bytes.empty()) {
        ::shutdown(socket.fd(), SHUT_WR);
        sending = false;
      }
    }
  }
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // On any failure port_ is left as initialised, so callers must check it.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  std::error_code error;
  // An error while listing the directory ends the walk with the count so far.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace orvik::fuzz
