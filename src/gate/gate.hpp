#pragma once

// The local gate: the program's loopback HTTP server that only the window the program opened may
// use. The window enters once through a launch ticket and gets a cookie bound to this run; every
// later request must carry it and come from the gate's own origin. Admitted requests go to the
// local routes ("/local/...") or to the backend proxy. Thread contract: all members may be called
// from any thread; the ticket list has its own lock, everything else is fixed at start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
#include "gate/http_server.hpp"

namespace orvik::account {
struct AccountServices;
}

namespace orvik::scanner {
class ScannerSlot;
}

namespace orvik::gate {

// What the gate's routes work with; outlives the gate.
struct GateServices {
  account::AccountServices& account;
  // The scanner runtime, made by the first scanner request.
  scanner::ScannerSlot& scanner;
  // Where the settings files are (the allowed-organisations list is read at each use).
  std::filesystem::path settings_directory;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kTicketLifetime{120};

class Gate {
 public:
  Gate(std::uint16_t port, Clock clock);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  [[nodiscard]] const std::string& origin() const { return origin_; }  // "http://127.0.0.1:PORT"
  [[nodiscard]] const std::string& expected_host() const { return expected_host_; }
  [[nodiscard]] const std::string& cookie_name() const { return cookie_name_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Issues a one-time launch ticket (valid for 120 seconds) and returns the window's entry URL.
  [[nodiscard]] std::string new_window_url() LOCKS_EXCLUDED(tickets_mutex_);

  // True when `Host` names the gate as the window writes it.
  [[nodiscard]] bool is_addressed_to_gate(const GateRequest& request) const;
  // True when every `Origin` header (if any) is the gate's own origin.
  [[nodiscard]] bool comes_from_gate_origin(const GateRequest& request) const;

  // True when a Cookie header carries this run's gate cookie.
  [[nodiscard]] bool has_gate_cookie(const GateRequest& request) const;

  // Removes and reports a live ticket equal to `ticket`.
  [[nodiscard]] bool take_ticket(std::string_view ticket) LOCKS_EXCLUDED(tickets_mutex_);

  // The Set-Cookie value that admits the window.
  [[nodiscard]] std::string cookie_header() const;

  // The gate's monotonic clock (tickets, pending sign-ins).
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  struct Ticket {
    std::string value;
    std::chrono::steady_clock::time_point created;
  };
  void prune_tickets(std::chrono::steady_clock::time_point now)
      EXCLUSIVE_LOCKS_REQUIRED(tickets_mutex_);

  // Constant after construction.
  const std::uint16_t port_;
  const std::string origin_;
  const std::string expected_host_;
  const std::string cookie_name_;
  const std::string secret_;
  const Clock clock_;

  Mutex tickets_mutex_;
  std::vector<Ticket> tickets_ GUARDED_BY(tickets_mutex_);
};

struct GateOptions {
  Clock clock;  // empty: the steady clock
  std::size_t connection_limit = 64;
  // Decides whether a connection is served (the local-user boundary); empty: every connection.
  ConnectionFilter admit;
};

// The gate and the server that serves it. Stopping (or destroying) it stops accepting, cuts every
// connection and joins their threads. Thread contract: as Gate; `stop` from any thread.
class GateServer {
 public:
  GateServer(std::unique_ptr<Gate> gate, std::unique_ptr<HttpServer> server);
  ~GateServer();
  GateServer(const GateServer&) = delete;
  GateServer& operator=(const GateServer&) = delete;

  [[nodiscard]] Gate& gate() { return *gate_; }
  [[nodiscard]] const std::string& origin() const { return gate_->origin(); }
  [[nodiscard]] std::size_t connection_count() const { return server_->connection_count(); }
  void stop() { server_->stop(); }

 private:
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<HttpServer> server_;  // its threads use the gate: stopped by the destructor
};

// Binds the gate on 127.0.0.1 and starts serving. The error is the system's error text.
[[nodiscard]] std::expected<std::unique_ptr<GateServer>, std::string> start_gate(
    GateServices& services, GateOptions options = {});

// Admission and dispatch of one request (the gate server's handler).
void handle_request(Gate& gate, GateServices& services, const GateRequest& request,
                    RequestChannel& channel);

}  // namespace orvik::gate
