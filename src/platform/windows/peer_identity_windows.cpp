#include "platform/peer_identity.hpp"

// Winsock before windows.h, which would otherwise bring its older form.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

using windows::ScopedHandle;

// A numeric address as the TCP tables hold it: 4 bytes (IPv4) or 16 (IPv6), network order.
struct Address {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};

  [[nodiscard]] bool is_v4_mapped() const {
    constexpr std::array<unsigned char, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return family == AF_INET6 && std::memcmp(bytes.data(), kPrefix.data(), kPrefix.size()) == 0;
  }
  [[nodiscard]] Address unmapped() const {
    Address v4{.family = AF_INET};
    std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
    return v4;
  }
};

std::optional<Address> parse_address(const std::string& text) {
  Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  address.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// The table's ports: the port in network order in the low 16 bits.
std::uint16_t table_port(DWORD value) { return ::ntohs(static_cast<u_short>(value & 0xFFFF)); }

// The TCP connections of one address family with the processes that own them.
std::expected<std::vector<unsigned char>, std::string> connection_table(int family) {
  std::vector<unsigned char> table(16 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected("peer identity: " + windows::error_text(result));
    }
    table.resize(size + 4096);  // connections come and go between the calls
  }
  return std::unexpected("peer identity: the connection table keeps growing");
}

// The process that owns the socket with local end `local` and remote end `remote`; nullopt when no
// connected socket has both (the peer has closed it, or there is no such connection).
std::expected<std::optional<DWORD>, std::string> owner_of(const Address& local,
                                                          std::uint16_t local_port,
                                                          const Address& remote,
                                                          std::uint16_t remote_port) {
  auto table = connection_table(local.family);
  if (!table) return std::unexpected(table.error());
  if (local.family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (row.dwState == MIB_TCP_STATE_LISTEN || table_port(row.dwLocalPort) != local_port ||
          table_port(row.dwRemotePort) != remote_port ||
          std::memcmp(&row.dwLocalAddr, local.bytes.data(), 4) != 0 ||
          std::memcmp(&row.dwRemoteAddr, remote.bytes.data(), 4) != 0) {
        continue;
      }
      return std::optional<DWORD>(row.dwOwningPid);
    }
    return std::optional<DWORD>();
  }
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    if (row.dwState == MIB_TCP_STATE_LISTEN || table_port(row.dwLocalPort) != local_port ||
        table_port(row.dwRemotePort) != remote_port ||
        std::memcmp(row.ucLocalAddr, local.bytes.data(), 16) != 0 ||
        std::memcmp(row.ucRemoteAddr, remote.bytes.data(), 16) != 0) {
      continue;
    }
    return std::optional<DWORD>(row.dwOwningPid);
  }
  return std::optional<DWORD>();
}

// The user of a process's token (TokenUser).
std::expected<std::vector<unsigned char>, std::string> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    return std::unexpected("peer identity: the process's token: " + windows::last_error_text());
  }
  const ScopedHandle token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected("peer identity: " + windows::last_error_text());
  std::vector<unsigned char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return std::unexpected("peer identity: " + windows::last_error_text());
  }
  return user;
}

PSID sid_of(const std::vector<unsigned char>& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// The peer is the socket whose local end is the connection's remote end: the TCP table of its
// family (GetExtendedTcpTable) names the process that owns it, and that process's token its user,
// compared with this process's user. A process that cannot be opened (another user's, as a rule)
// cannot be told.
class WindowsPeerIdentity final : public PeerIdentity {
 public:
  std::expected<bool, std::string> is_current_user(const TcpConnection& connection) const override {
    auto local = parse_address(connection.local_address);
    auto remote = parse_address(connection.remote_address);
    if (!local || !remote) return std::unexpected("peer identity: an address is not numeric");
    if (local->family != remote->family) {
      return std::unexpected("peer identity: the ends have different address families");
    }
    // A dual-stack listener sees an IPv4 peer as "::ffff:a.b.c.d"; the peer's own socket is in the
    // IPv4 table then.
    std::vector<std::pair<Address, Address>> forms = {{*remote, *local}};
    if (local->is_v4_mapped() && remote->is_v4_mapped()) {
      forms.emplace_back(remote->unmapped(), local->unmapped());
    }
    std::optional<DWORD> owner;
    for (const auto& [peer_local, peer_remote] : forms) {
      auto found = owner_of(peer_local, connection.remote_port, peer_remote, connection.local_port);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        owner = *found;
        break;
      }
    }
    if (!owner) return std::unexpected("peer identity: no such connection");
    // Process 0 is the system idle process: a socket that no process holds any more.
    if (*owner == 0) return std::unexpected("peer identity: no process holds the peer's socket");
    if (*owner == ::GetCurrentProcessId()) return true;

    const ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner));
    if (!process) {
      return std::unexpected("peer identity: the peer's process: " + windows::last_error_text());
    }
    const auto peer_user = token_user(process.get());
    if (!peer_user) return std::unexpected(peer_user.error());
    const auto own_user = token_user(::GetCurrentProcess());
    if (!own_user) return std::unexpected(own_user.error());
    return ::EqualSid(sid_of(*peer_user), sid_of(*own_user)) != 0;
  }
};

}  // namespace

const PeerIdentity& PeerIdentity::system() {
  static const WindowsPeerIdentity identity;
  return identity;
}

}  // namespace orvik::platform
