/*
 * Holds the gate's identity for this run, the admission tests built on it, and the wiring into a
 * bound HTTP server. The origin, host, cookie name and random secret are fixed by the constructor.
 * Only the ticket list changes, under its mutex, and expired tickets are pruned whenever one is
 * issued or taken. start_gate binds first so the gate is built with the real port, then hands
 * every request to handle_request.
 */
#include "gate/gate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/random.hpp"
#include "common/text.hpp"

namespace orvik::gate {

Gate::Gate(std::uint16_t port, Clock clock)
    : port_(port),
      origin_(fmt::format("http://127.0.0.1:{}", port)),
      expected_host_(fmt::format("127.0.0.1:{}", port)),
      cookie_name_(fmt::format("orvik_gate_{}", port)),
      secret_(random_token()),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

void Gate::prune_tickets(std::chrono::steady_clock::time_point now) {
  // The comparison is strict: a ticket exactly 120 s old is kept, and one created 121 s before now
  // is removed.
  std::erase_if(tickets_, [&](const Ticket& t) { return now - t.created > kTicketLifetime; });
}

std::string Gate::new_window_url() {
  std::string ticket = random_token();
  {
    MutexLock lock(tickets_mutex_);
    const auto now = clock_();
    prune_tickets(now);
    // The ticket is stored with the same clock reading that was used for pruning.
    tickets_.push_back({ticket, now});
  }
  return origin_ + "/__orvik/enter?k=" + ticket;
}

bool Gate::take_ticket(std::string_view ticket) {
  MutexLock lock(tickets_mutex_);
  prune_tickets(clock_());
  // Every ticket is compared, so the time taken does not tell which one came close.
  auto found = tickets_.end();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    // The first match is the one removed. Later equal values are still compared but never chosen,
    // so a ticket admits only once.
    if (constant_time_equals(it->value, ticket) && found == tickets_.end()) found = it;
  }
  if (found == tickets_.end()) return false;
  tickets_.erase(found);
  return true;
}

bool Gate::is_addressed_to_gate(const GateRequest& request) const {
  const auto host = request.header("Host");
  return host && *host == expected_host_;
}

bool Gate::comes_from_gate_origin(const GateRequest& request) const {
  // all_of over no values is true, so a request without an Origin header passes.
  return std::ranges::all_of(request.headers_named("Origin"),
                             [&](std::string_view origin) { return origin == origin_; });
}

bool Gate::has_gate_cookie(const GateRequest& request) const {
  // Each Cookie header is split on ';', and each trimmed piece is split at its first '='. The name
  // must match exactly, and the value is compared with the secret in constant time. For "a=1;
  // orvik_gate_8080=S" the second piece is tested after the first fails.
  for (const std::string_view header : request.headers_named("Cookie")) {
    std::string_view rest = header;
    while (true) {
      const std::size_t end = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, end));
      const std::size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == cookie_name_ &&
          constant_time_equals(piece.substr(equals + 1), secret_)) {
        return true;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

std::string Gate::cookie_header() const {
  // HttpOnly keeps the secret from page scripts, and SameSite=Strict keeps other sites' requests
  // from carrying it.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, secret_);
}

GateServer::GateServer(std::unique_ptr<Gate> gate, std::unique_ptr<HttpServer> server)
    : gate_(std::move(gate)), server_(std::move(server)) {}

GateServer::~GateServer() { server_->stop(); }

std::expected<std::unique_ptr<GateServer>, std::string> start_gate(GateServices& services,
                                                                   GateOptions options) {
  auto server = bind_http_server(
      {.connection_limit = options.connection_limit, .admit = std::move(options.admit)});
  if (!server) return std::unexpected(std::move(server.error()));
  auto gate = std::make_unique<Gate>((*server)->port(), std::move(options.clock));
  (*server)->serve([gate = gate.get(), &services](const GateRequest& request,
                                                  RequestChannel& channel) {
    handle_request(*gate, services, request, channel);
  });
  return std::make_unique<GateServer>(std::move(gate), std::move(*server));
}

}  // namespace orvik::gate
