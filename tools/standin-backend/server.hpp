#pragma once

// The stand-in's listener: HTTP/1.1, or HTTPS with a given identity, on one address; keep-alive;
// bounded headers and bodies; a time-out on every read and write. The HTTP library stays inside
// server.cpp.
// Thread contract: start() and the destructor run on one thread. Each accepted connection is
// served on a thread of its own, which ends with its connection; the dispatcher is called from all
// of them at once and must outlive the server.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace orvik::standin {

class Dispatcher;
struct TlsIdentity;

class Server {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> start(
      const std::string& host, std::uint16_t port, const TlsIdentity* identity,
      Dispatcher& dispatcher);
  // Stops accepting, closes every connection (a scripted delay is cut short) and waits for the
  // connection threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Catches SIGINT and SIGTERM from construction on. Thread contract: one thread owns it.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until one of the signals has arrived.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::standin
