#pragma once

// Ports on 127.0.0.1, probed with plain sockets.

#include <cstdint>

namespace orvik::bench {

// A port the system reports free on 127.0.0.1 at the moment of asking; 0 when none was given.
[[nodiscard]] std::uint16_t free_loopback_port();

// True when something accepts a TCP connection on 127.0.0.1:`port` now.
[[nodiscard]] bool accepts_connections(std::uint16_t port);

}  // namespace orvik::bench
