#pragma once

// A keep-alive HTTP/1.1 client for the benchmarks: one connection to 127.0.0.1, over TLS when a CA
// file is given (the server's certificate must name 127.0.0.1), reused for every request. Every
// connect, handshake, write and read is bounded by 10 seconds. Boost.Asio and Beast stay inside
// keepalive_client.cpp. Thread contract: a client is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::bench {

class KeepAliveClient {
 public:
  struct Reply {
    unsigned status = 0;
    std::size_t body_size = 0;
  };

  // Connects (and shakes hands over TLS) before returning. The error says which step failed.
  [[nodiscard]] static std::expected<std::unique_ptr<KeepAliveClient>, std::string> connect(
      std::uint16_t port, const std::filesystem::path& ca_file = {});

  KeepAliveClient() = default;
  virtual ~KeepAliveClient() = default;
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // Writes `request` (a complete request with its head and any body, as it goes on the wire) and
  // reads one answer. When the server does not keep the connection, the next call opens a new one
  // and counts it in reconnects().
  [[nodiscard]] virtual std::expected<Reply, std::string> exchange(std::string_view request) = 0;

  [[nodiscard]] virtual std::size_t reconnects() const = 0;
};

}  // namespace orvik::bench
