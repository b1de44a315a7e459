// The peer identity over real loopback connections: this process's own connections belong to its
// user; a connection whose other end is gone, or that does not exist, cannot be told and is never
// taken for the user's.

#include "platform/peer_identity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#if defined(_WIN32)
#include "platform/windows/wine.hpp"
#endif

namespace orvik::platform {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Wine's TCP table names no process that owns a socket (every row says process 0), so no owner can
// be told there: every connection is refused, the program's own included.
bool owners_can_be_told() {
#if defined(_WIN32)
  return !windows::runs_under_wine();
#else
  return true;
#endif
}

// A connection made and accepted in this process.
struct LoopbackPair {
  net::io_context context;
  tcp::acceptor listener{context};
  tcp::socket client{context};
  std::optional<tcp::socket> accepted;

  // False when the address cannot be bound here (no IPv6 loopback).
  bool connect(const net::ip::address& loopback) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(loopback, 0);
    if (listener.open(endpoint.protocol(), error) || listener.bind(endpoint, error) ||
        listener.listen(net::socket_base::max_listen_connections, error)) {
      return false;
    }
    client.connect(listener.local_endpoint());
    accepted.emplace(listener.accept());
    return true;
  }

  // The accepted connection as the accepting side sees it.
  [[nodiscard]] TcpConnection seen_by_server() const {
    return {.local_address = accepted->local_endpoint().address().to_string(),
            .local_port = accepted->local_endpoint().port(),
            .remote_address = accepted->remote_endpoint().address().to_string(),
            .remote_port = accepted->remote_endpoint().port()};
  }
};

TEST(PeerIdentityTest, OwnConnectionsBelongToTheCurrentUser) {
  if (!owners_can_be_told()) GTEST_SKIP() << "the system names no socket's owner";
  const struct {
    const char* name;
    net::ip::address loopback;
  } cases[] = {
      {"IPv4", net::ip::address_v4::loopback()},
      {"IPv6", net::ip::address_v6::loopback()},
  };
  for (const auto& c : cases) {
    LoopbackPair pair;
    if (!pair.connect(c.loopback)) {
      ASSERT_NE(std::string(c.name), "IPv4") << "the IPv4 loopback is always there";
      continue;  // no IPv6 loopback on this machine
    }
    const TcpConnection connection = pair.seen_by_server();
    const auto same = PeerIdentity::system().is_current_user(connection);
    ASSERT_TRUE(same.has_value()) << c.name << ": " << same.error();
    EXPECT_TRUE(*same) << c.name;
  }
}

TEST(PeerIdentityTest, AnOwnerThatCannotBeToldIsAnError) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect(net::ip::address_v4::loopback()));
  const TcpConnection live = pair.seen_by_server();

  TcpConnection unknown_port = live;
  unknown_port.remote_port = live.remote_port == 1 ? 2 : 1;
  // Nothing connects the listener's port to port 1, but a lookup of it may find the listener.
  TcpConnection listener_as_peer = live;
  listener_as_peer.remote_port = pair.listener.local_endpoint().port();
  listener_as_peer.local_port = 1;
  TcpConnection name = live;
  name.remote_address = "localhost";
  TcpConnection mixed = live;
  mixed.local_address = "::1";

  const struct {
    const char* name;
    TcpConnection connection;
  } cases[] = {
      {"no such connection", unknown_port},
      {"a listening socket is no peer", listener_as_peer},
      {"a host name", name},
      {"ends of two address families", mixed},
  };
  for (const auto& c : cases) {
    const auto same = PeerIdentity::system().is_current_user(c.connection);
    EXPECT_FALSE(same.has_value()) << c.name << ": answered " << same.value_or(false);
  }
}

TEST(PeerIdentityTest, APeerThatHasClosedItsSocketCannotBeTold) {
  if (!owners_can_be_told()) GTEST_SKIP() << "the system names no socket's owner";
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect(net::ip::address_v4::loopback()));
  const TcpConnection connection = pair.seen_by_server();
  ASSERT_EQ(PeerIdentity::system().is_current_user(connection), true);
  // The closed socket lingers in the kernel without an owner (it reports uid 0).
  pair.client.close();
  const auto same = PeerIdentity::system().is_current_user(connection);
  EXPECT_FALSE(same.has_value()) << "answered " << same.value_or(false);
}

}  // namespace
}  // namespace orvik::platform
