#pragma once

// Looks at sockets that other libraries own.
// Thread contract: safe from any thread, for a socket no other thread reads meanwhile.

#include <cstdint>

namespace orvik::platform {

// Whether a connected socket that should be idle has anything to read: bytes, the peer's end of
// the stream or an error (a socket that cannot be looked at counts as one). Does not wait.
[[nodiscard]] bool idle_socket_has_input(std::uint64_t socket);

}  // namespace orvik::platform
