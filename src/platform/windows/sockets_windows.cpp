/*
 * Polls one socket once without waiting; returns true when readable data is pending or the poll
 * fails.
 */
#include "platform/sockets.hpp"

#include <winsock2.h>

namespace orvik::platform {

bool idle_socket_has_input(std::uint64_t socket) {
  WSAPOLLFD watched{};
  watched.fd = static_cast<SOCKET>(socket);
  watched.events = POLLRDNORM | POLLRDBAND;
  return WSAPoll(&watched, 1, 0) != 0;
}

}  // namespace orvik::platform
