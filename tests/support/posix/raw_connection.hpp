#pragma once

// Plain TCP for tests that write requests byte for byte, and the machine's own addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::testing {

// A TCP connection to 127.0.0.1:`port`; every read gives up after 30 s.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // Reads until `text` has arrived (true) or the peer closes or 30 s pass (false).
  bool read_until(std::string_view text);
  // True when the peer has closed the connection (within 30 s).
  bool closed_by_peer();
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// An IPv4 address of this machine outside 127.0.0.0/8, when it has one.
[[nodiscard]] std::optional<std::string> non_loopback_ipv4();

}  // namespace orvik::testing
