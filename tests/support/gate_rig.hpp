#pragma once

// A gate started in this process on a clock the test moves, in front of a stand-in backend, with a
// session whose token the test chooses (or a real certificate session, or none); and a way to talk
// to it over real sockets.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "app/services.hpp"
#include "certificates/certificate_provider.hpp"
#include "gate/gate.hpp"
#include "platform/certificate_store.hpp"
#include "platform/processes.hpp"
#include "fakes/fake_session.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/serial_ports.hpp"
#include "support/raw_http.hpp"
#include "support/standin.hpp"

namespace orvik::testing {

struct GateRigOptions {
  StandinOptions standin;
  // Makes the certificate session; empty: none (an API token, maybe empty, is in use).
  app::SessionFactory session;
  std::string api_token;
  std::shared_ptr<certificates::CertificateProvider> certificates;  // empty: the system's store
  const platform::Processes* processes = nullptr;                   // empty: the system's
  std::size_t connection_limit = 64;
  platform::ConnectionFilter admit;  // empty: every connection
  // Where the scanner keeps its files; empty: a fresh folder of the rig.
  std::filesystem::path profile;
  const platform::SerialPorts* serial_ports = nullptr;  // empty: the system's
  // The scanner's printer back-end; empty: the one that prints nothing.
  std::function<std::unique_ptr<printer::LabelPrinter>()> make_printer;
};

// A gate on a clock the test moves, in front of a stand-in backend.
class GateRig {
 public:
  explicit GateRig(std::expected<std::string, std::string> session = std::string("session-token"))
      : GateRig(GateRigOptions{.session = [session](const backend::BackendClient&, auto) {
          return std::make_unique<FixedSession>(session);
        }}) {}

  explicit GateRig(GateRigOptions options) {
    auto started = Standin::start(options.standin);
    if (!started) throw std::runtime_error(started.error());
    standin = std::move(*started);
    services.emplace(app::ServiceFacts{
        .backend_origin = standin->origin(),
        .machine_identity = std::string(64, 'f'),
        .settings_directory = ".",
        .api_token = options.api_token,
        .make_session = std::move(options.session),
        .certificates = options.certificates
                            ? std::move(options.certificates)
                            : std::make_shared<certificates::CertificateProvider>(
                                  platform::CertificateStore::system()),
        .processes = options.processes ? *options.processes : platform::Processes::system(),
        .stop = stop.get_token(),
        .profile_directory = options.profile.empty() ? profile.path() : options.profile,
        .protection = protection,
        .serial_ports =
            options.serial_ports ? *options.serial_ports : platform::SerialPorts::system(),
        .make_printer = std::move(options.make_printer),
    });
    auto opened = orvik::gate::start_gate(
        services->gate(),
        {.clock = [this] { return epoch_ + std::chrono::seconds(clock_seconds.load()); },
         .connection_limit = options.connection_limit,
         .admit = std::move(options.admit)});
    if (!opened) throw std::runtime_error(opened.error());
    server = std::move(*opened);
    gate = &server->gate();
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

  ~GateRig() {
    stop.request_stop();
    server.reset();
  }
  GateRig(const GateRig&) = delete;
  GateRig& operator=(const GateRig&) = delete;

  [[nodiscard]] account::AccountServices& account() { return services->account(); }

  std::unique_ptr<Standin> standin;
  std::stop_source stop;
  FakeUserDataProtection protection{"rig user"};
  TempDir profile;  // the scanner's files unless the options name another folder
  std::optional<app::Services> services;
  std::unique_ptr<orvik::gate::GateServer> server;  // stopped before the services go
  orvik::gate::Gate* gate = nullptr;
  std::atomic<long> clock_seconds{0};
  std::string host;
  std::string cookie;

 private:
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
};

}  // namespace orvik::testing
