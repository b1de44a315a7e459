/*
 * Wraps a peer identity in a filter that serves a connection only on a definite yes from it.
 */
#include "platform/peer_filter.hpp"

#include <utility>

#include "trace/trace.hpp"

namespace orvik::platform {

ConnectionFilter same_user_only(const platform::PeerIdentity& identity, std::string listener) {
  return [&identity, listener = std::move(listener)](const TcpConnection& ends) {
    const auto same = identity.is_current_user(ends);
    // An error and a false answer both fall through to the refusal trace.
    if (same && *same) return true;
    trace("{}: connection from {}:{} refused: {}", listener, ends.remote_address, ends.remote_port,
          same ? std::string("another local user") : same.error());
    return false;
  };
}

}  // namespace orvik::platform
