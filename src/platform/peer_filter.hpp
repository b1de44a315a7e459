#pragma once

// The local-user boundary of the program's loopback listeners: a connection is served only when
// the socket at its other end belongs to the user the program runs as. Any other connection, and
// one whose owner cannot be told, is closed without an answer.

#include <functional>
#include <string>

#include "platform/peer_identity.hpp"

namespace orvik::platform {

// Decides whether an accepted connection is served; false closes it unanswered.
using ConnectionFilter = std::function<bool(const TcpConnection&)>;

// A filter for the gate's server and the handover listener. A refusal writes the trace line
// "{listener}: connection from {address}:{port} refused: ..." (addresses and ports only). The
// identity outlives the filter.
[[nodiscard]] ConnectionFilter same_user_only(const platform::PeerIdentity& identity,
                                              std::string listener);

}  // namespace orvik::platform
