#pragma once

// A deliberately plain HTTP/1.1 client for tests that must send what a browser would never send
// (absolute-form targets, repeated headers, raw control characters) and read the answer as it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik::testing {

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

struct RawReply {
  int status = 0;  // 0: no answer (connection closed or timed out)
  RawHeaders headers;
  std::string body;

  // The first header of that name (ASCII case ignored), or "" when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
  [[nodiscard]] int count(const std::string& name) const;
};

// Sends `request` as given on a new connection to 127.0.0.1:`port` and reads one answer (10 s at
// most).
[[nodiscard]] RawReply raw_exchange(std::uint16_t port, const std::string& request);

// A request with the lines "METHOD TARGET HTTP/1.1", the headers in order, "Connection: close" and
// Content-Length when a body is given.
[[nodiscard]] std::string raw_request(const std::string& method, const std::string& target,
                                      const RawHeaders& headers, const std::string& body = {});

// Connections to 127.0.0.1:`port` that send nothing and stay open until destroyed, the way idle
// or malicious sockets would.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, std::size_t count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many connected.
  [[nodiscard]] std::size_t connected() const;

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
};

}  // namespace orvik::testing
