#pragma once

// A gate started in this process on a clock the test moves, in front of a stand-in backend, with a
// session whose token the test chooses (or a real certificate session, or none); and a way to talk
// to it over real sockets.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/app_state.hpp"
#include "gate/gate.hpp"
#include "session/session_manager.hpp"
#include "support/raw_http.hpp"
#include "support/standin.hpp"

namespace orvik::testing {

// A certificate session (logged out, nothing remembered) whose token lookup gives what the test
// chose.
class FixedSession final : public session::SessionManager {
 public:
  explicit FixedSession(std::expected<std::string, std::string> token) : token_(std::move(token)) {}
  std::expected<std::string, std::string> current_token() override { return token_; }

 private:
  std::expected<std::string, std::string> token_;
};

struct GateRigOptions {
  StandinOptions standin;
  // Makes the certificate session for the started stand-in; empty: no session (a configured API
  // token is in use).
  std::function<std::shared_ptr<session::SessionManager>(const Standin&)> session;
  std::shared_ptr<certificates::CertificateProvider> certificates;  // empty: the system's store
  const platform::Processes* processes = nullptr;                   // empty: the system's
};

// A gate on a clock the test moves, in front of a stand-in backend.
class GateRig {
 public:
  explicit GateRig(std::expected<std::string, std::string> session = std::string("session-token"))
      : GateRig(GateRigOptions{.session = [session](const Standin&) {
          return std::make_shared<FixedSession>(session);
        }}) {}

  explicit GateRig(GateRigOptions options) {
    auto started = Standin::start(options.standin);
    if (!started) throw std::runtime_error(started.error());
    standin = std::move(*started);
    state = std::make_shared<app::AppState>(app::StartupFacts{
        .backend_origin = standin->origin(),
        .machine_identity = std::string(64, 'f'),
        .session_manager = options.session ? options.session(*standin) : nullptr,
        .certificates = std::move(options.certificates),
        .processes = options.processes,
    });
    auto opened = orvik::gate::start_gate(
        state, {.clock = [this] { return epoch_ + std::chrono::seconds(clock_seconds.load()); }});
    if (!opened) throw std::runtime_error(opened.error());
    gate = *opened;
    host = gate->expected_host();
    cookie = enter_and_get_cookie();
  }

  [[nodiscard]] RawReply send(const std::string& method, const std::string& target,
                              RawHeaders headers, const std::string& body = {}) const {
    return raw_exchange(gate->port(), raw_request(method, target, headers, body));
  }

  // A request of the window: the gate's Host, its cookie and, for a body, a JSON content type.
  [[nodiscard]] RawReply window(const std::string& method, const std::string& target,
                                const std::string& body = {}) const {
    RawHeaders headers = {{"Host", host}, {"Cookie", cookie}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(method, target, headers, body);
  }

  // Enters with a fresh ticket and returns "name=secret".
  std::string enter_and_get_cookie() {
    const std::string url = gate->new_window_url();
    const RawReply reply = send("GET", url.substr(gate->origin().size()), {{"Host", host}});
    const std::string set_cookie = reply.header("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  std::string entry_target() { return gate->new_window_url().substr(gate->origin().size()); }

  std::unique_ptr<Standin> standin;
  app::SharedAppState state;
  std::shared_ptr<orvik::gate::Gate> gate;
  std::atomic<long> clock_seconds{0};
  std::string host;
  std::string cookie;

 private:
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
};

}  // namespace orvik::testing
