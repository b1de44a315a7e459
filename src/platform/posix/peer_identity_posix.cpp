#include "platform/peer_identity.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

namespace orvik::platform {
namespace {

// The kernel's TCP state numbers (include/net/tcp_states.h, not exported to user space).
constexpr std::uint8_t kTcpListen = 10;

std::string system_error_text(int error) { return std::generic_category().message(error); }

struct Address {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> words{};  // network byte order, as inet_diag_sockid holds them
};

// IPv4-mapped IPv6 addresses name IPv4 sockets: the peer is looked up among those.
std::expected<Address, std::string> parse_address(const std::string& text) {
  Address address;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.family = AF_INET;
    address.words[0] = v4.s_addr;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
      address.family = AF_INET;
      std::memcpy(&address.words[0], v6.s6_addr + 12, 4);
    } else {
      address.family = AF_INET6;
      std::memcpy(address.words.data(), v6.s6_addr, sizeof v6.s6_addr);
    }
  } else {
    return std::unexpected("not a numeric address");
  }
  return address;
}

// An address of the answer in the form it was asked in: an IPv6 socket that reached an IPv4
// address (a dual-stack peer) reports its ends as IPv4-mapped IPv6 addresses.
std::array<std::uint32_t, 4> as_asked(const std::uint32_t (&words)[4], std::uint8_t family,
                                      int asked_family) {
  std::array<std::uint32_t, 4> address = {words[0], words[1], words[2], words[3]};
  if (family == AF_INET6 && asked_family == AF_INET && words[0] == 0 && words[1] == 0 &&
      words[2] == htonl(0xffff)) {
    address = {words[3], 0, 0, 0};
  }
  return address;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Asks the kernel for the one TCP socket whose own end is `remote` and whose other end is `local`:
// the peer's socket. inet_diag answers with its owner's uid.
class PosixPeerIdentity final : public PeerIdentity {
 public:
  std::expected<bool, std::string> is_current_user(
      const TcpConnection& connection) const override {
    const auto local = parse_address(connection.local_address);
    const auto remote = parse_address(connection.remote_address);
    if (!local || !remote) return std::unexpected("peer identity: not a numeric address");
    if (local->family != remote->family) {
      return std::unexpected("peer identity: the two ends are of different address families");
    }

    inet_diag_sockid id{};
    id.idiag_sport = htons(connection.remote_port);
    id.idiag_dport = htons(connection.local_port);
    std::memcpy(id.idiag_src, remote->words.data(), sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, local->words.data(), sizeof id.idiag_dst);
    id.idiag_if = 0;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(local->family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id = id;

    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::unexpected("peer identity: " + system_error_text(errno));
    // The kernel answers at once; the limit only keeps a broken system from holding the caller.
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      return std::unexpected("peer identity: " + system_error_text(errno));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd.get(), &message, sizeof message, 0,
                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
      return std::unexpected("peer identity: " + system_error_text(sent < 0 ? errno : EIO));
    }

    std::array<char, 8192> buffer{};
    ssize_t received;
    do {
      received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return std::unexpected("peer identity: " + system_error_text(errno));
    return read_answer(std::string_view(buffer.data(), static_cast<std::size_t>(received)), id,
                       local->family);
  }

 private:
  // The first message of the answer: an error, or the socket with its owner.
  static std::expected<bool, std::string> read_answer(std::string_view answer,
                                                      const inet_diag_sockid& asked,
                                                      int asked_family) {
    nlmsghdr header{};
    if (answer.size() < sizeof header) return std::unexpected("peer identity: short answer");
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) {
      return std::unexpected("peer identity: malformed answer");
    }
    const std::string_view payload = answer.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (payload.size() < sizeof error) return std::unexpected("peer identity: malformed answer");
      std::memcpy(&error, payload.data(), sizeof error);
      if (error.error == -ENOENT) return std::unexpected("peer identity: no such connection");
      return std::unexpected("peer identity: " + system_error_text(-error.error));
    }
    inet_diag_msg socket{};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload.size() < sizeof socket) {
      return std::unexpected("peer identity: malformed answer");
    }
    std::memcpy(&socket, payload.data(), sizeof socket);
    // The exact lookup falls back to a listening socket on the peer's port; only the connected
    // socket with both ends as asked is the peer.
    if (socket.idiag_state == kTcpListen || socket.id.idiag_sport != asked.idiag_sport ||
        socket.id.idiag_dport != asked.idiag_dport ||
        as_asked(socket.id.idiag_src, socket.idiag_family, asked_family) !=
            std::to_array(asked.idiag_src) ||
        as_asked(socket.id.idiag_dst, socket.idiag_family, asked_family) !=
            std::to_array(asked.idiag_dst)) {
      return std::unexpected("peer identity: no such connection");
    }
    // A socket that no process holds any more (closed, waiting out TIME_WAIT) has no inode and
    // reports uid 0: its owner cannot be told.
    if (socket.idiag_inode == 0) {
      return std::unexpected("peer identity: no process holds the peer's socket");
    }
    return socket.idiag_uid == ::geteuid();
  }
};

}  // namespace

const PeerIdentity& PeerIdentity::system() {
  static const PosixPeerIdentity identity;
  return identity;
}

}  // namespace orvik::platform
