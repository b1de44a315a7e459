/*
 * Checks without blocking whether a socket has readable or urgent data waiting.
 */
#include "platform/sockets.hpp"

#include <poll.h>

#include <cerrno>

namespace orvik::platform {

bool idle_socket_has_input(std::uint64_t socket) {
  pollfd watched{.fd = static_cast<int>(socket), .events = POLLIN | POLLPRI, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A poll failure also returns true.
  return ready != 0;
}

}  // namespace orvik::platform
