#pragma once

// A client connection to 127.0.0.1 that stays open across requests, plain TCP or TLS, and tells
// how the server ended it: for tests of a server's keep-alive behaviour. Thread contract: one
// thread uses a connection.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::testing {

// How the server ended a connection.
enum class PeerEnd {
  closed,                     // the TCP connection ended (over TLS: without a close_notify)
  closed_after_close_notify,  // TLS only: a close_notify, then the TCP connection ended
  reset,                      // the TCP connection was reset
  open,                       // none of these within 30 s
  failed,                     // anything else (a TLS error, a read error)
};

[[nodiscard]] const char* to_string(PeerEnd end);

class KeptConnection {
 public:
  // Connects to `port`; with a `tls_ca`, completes a TLS handshake trusting only that CA file and
  // checking the name 127.0.0.1.
  explicit KeptConnection(std::uint16_t port, const std::filesystem::path& tls_ca = {});
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // Connected, and over TLS the handshake done.
  [[nodiscard]] bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // Reads until `text` has arrived at or after offset `from` of received() (true), or the
  // connection ends or 30 s pass (false).
  bool read_until(std::string_view text, std::size_t from = 0);
  // Reads, keeping what arrives, until the server ends the connection or 30 s pass.
  [[nodiscard]] PeerEnd wait_for_end();
  // Every byte received so far (over TLS: decrypted).
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  struct Tls;
  // One read into received_: the bytes read, or 0 with `end` set.
  std::size_t read_some(PeerEnd& end);

  int fd_ = -1;
  bool connected_ = false;
  std::unique_ptr<Tls> tls_;  // none: plain TCP
  std::string received_;
};

}  // namespace orvik::testing
