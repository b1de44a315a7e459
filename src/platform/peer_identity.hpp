#pragma once

// Who is at the other end of a loopback TCP connection. On a desktop shared by several users every
// one of them can reach a loopback port, and some can read what the program passes on command
// lines (launch tickets, sign-in addresses): the gate and the handover listener serve only
// connections whose other end belongs to the user the program runs as.
// Thread contract: implementations are stateless and safe from any thread.

#include <cstdint>
#include <expected>
#include <string>

namespace orvik::platform {

// The two ends of an accepted TCP connection as the accepting side sees them. Addresses are
// numeric text ("127.0.0.1", "::1", "::ffff:127.0.0.1").
struct TcpConnection {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
};

class PeerIdentity {
 public:
  PeerIdentity() = default;
  virtual ~PeerIdentity() = default;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // True when the socket at the remote end of `connection` belongs to this process's user, false
  // when it belongs to another. The error says why the owner cannot be told (the peer has already
  // closed its socket, the system cannot be asked, an address that is not numeric); callers refuse
  // the connection then.
  [[nodiscard]] virtual std::expected<bool, std::string> is_current_user(
      const TcpConnection& connection) const = 0;

  [[nodiscard]] static const PeerIdentity& system();
};

}  // namespace orvik::platform
