#include "loopback_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::bench {
namespace {

// A socket descriptor closed at the end of its scope.
class Socket {
 public:
  // On failure fd_ is negative, which both callers check; CLOEXEC keeps the descriptor out of
  // child processes.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::uint16_t free_loopback_port() {
  Socket socket;
  // Port 0 asks the system to choose the port at bind.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (socket.fd() < 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Any failed step returns 0.
    return 0;
  }
  // The port is released when the socket closes on return.
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  Socket socket;
  const sockaddr_in address = loopback(port);
  // False when the socket could not be made or the connect was refused.
  return socket.fd() >= 0 &&
         ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace orvik::bench
