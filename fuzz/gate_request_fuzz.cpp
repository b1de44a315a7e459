// The gate's request handling from raw bytes: each input is everything one connection sends to the
// real gate (its HTTP server, admission, the local routes with the scanner, the proxy), over a
// loopback TCP connection. One gate serves every input, in front of a backend port that refuses
// at once (nothing leaves the machine), with a machine whose answers never change.
//
// The fuzzer cannot guess this run's secrets, so the input may name them: "$cookie" becomes
// "name=secret" of the gate's cookie, "$ticket" a fresh launch ticket, "$origin" the gate's origin,
// "$host" its Host, "$port" its port. The gate's clock moves two minutes on with each input, so
// tickets left unused expire instead of piling up.
//
// What must hold: every connection is answered in HTTP/1.1 or closed unanswered, and ends once its
// peer has sent everything; nothing is admitted (no 2xx answer) to an input that names neither the
// cookie nor a ticket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "app/services.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/thread_name.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "gate/gate.hpp"
#include "posix/loopback.hpp"
#include "printer/spooler_printer.hpp"
#include "session/session_manager.hpp"
#include "session/session_state.hpp"
#include "support/check.hpp"
#include "support/fixed_machine.hpp"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectionDeadline = 20s;
// The system's name of the gate's connection threads ("orvik-gate-request", cut to 15 bytes).
const std::string kConnectionThreadName = os_thread_name("orvik-gate-request");

// A fresh folder for the program's state, removed with the harness.
std::filesystem::path fresh_folder() {
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("orvik-gate-fuzz-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(folder / "profile");
  std::filesystem::create_directories(folder / "program");
  return folder;
}

class GateHarness {
 public:
  GateHarness() : folder_(fresh_folder()) {
    fuzz::check(backend_.port() != 0, "a refusing backend port");
    services_.emplace(app::ServiceFacts{
        .backend_origin = "http://127.0.0.1:" + std::to_string(backend_.port()),
        .machine_identity = std::string(64, 'f'),
        .program_directory = folder_ / "program",
        .api_token = {},
        .make_session =
            app::certificate_sessions(folder_ / "profile" / session::kRememberedFileName),
        .certificates = std::make_shared<certificates::CertificateProvider>(store_),
        .processes = processes_,
        .stop = stop_.get_token(),
        .profile_directory = folder_ / "profile",
        .protection = protection_,
        .serial_ports = ports_,
        .make_printer = [this] { return printer::spooler_label_printer(spooler_); },
    });
    auto started = gate::start_gate(
        services_->gate(),
        {.clock = [this] { return epoch_ + std::chrono::seconds(clock_seconds_.load()); }});
    fuzz::check(started.has_value(), "the gate starts");
    server_ = std::move(*started);
  }

  ~GateHarness() {
    stop_.request_stop();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  GateHarness(const GateHarness&) = delete;
  GateHarness& operator=(const GateHarness&) = delete;

  // The input with this run's secrets in place of their names.
  [[nodiscard]] std::string fill(std::string text) {
    gate::Gate& gate = server_->gate();
    const auto replace = [&text](std::string_view name, const auto& value) {
      for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos;) {
        const std::string with = value();
        text.replace(at, name.size(), with);
        at += with.size();
      }
    };
    const std::string cookie = gate.cookie_header();
    replace("$cookie", [&] { return cookie.substr(0, cookie.find(';')); });
    replace("$ticket", [&] {
      const std::string url = gate.new_window_url();
      return url.substr(url.find("k=") + 2);
    });
    replace("$origin", [&] { return gate.origin(); });
    replace("$host", [&] { return gate.expected_host(); });
    replace("$port", [&] { return std::to_string(gate.port()); });
    return text;
  }

  void serve(std::string_view input) {
    const bool names_a_secret =
        input.find("$cookie") != std::string_view::npos || input.find("$ticket") != std::string_view::npos;
    clock_seconds_ += 121;  // before the tickets of this input are issued
    const std::string bytes = fill(std::string(input));

    const fuzz::LoopbackReply reply =
        fuzz::loopback_exchange(server_->gate().port(), bytes, kConnectionDeadline);
    fuzz::check(reply.connected, "the gate takes a connection");
    fuzz::check(!reply.timed_out, "the gate ends a connection whose peer has sent everything");
    fuzz::check(reply.received.empty() || reply.received.starts_with("HTTP/1.1 "),
                "the gate answers in HTTP/1.1");
    if (!names_a_secret) {
      fuzz::check(!reply.received.starts_with("HTTP/1.1 2"),
                  "nothing is admitted without the gate's cookie or a ticket");
    }
    // The connection's thread has ended entirely before the input counts as done: the leak check
    // that may follow sees none of its memory half released (a thread's thread-local clean-up
    // runs after the server counts the connection as finished).
    const auto until = std::chrono::steady_clock::now() + kConnectionDeadline;
    while (server_->connection_count() != 0 || fuzz::threads_named(kConnectionThreadName) != 0) {
      fuzz::check(std::chrono::steady_clock::now() < until,
                  "a connection's thread ends once the connection has closed");
      std::this_thread::sleep_for(100us);
    }
  }

 private:
  const std::filesystem::path folder_;
  const fuzz::RefusingPort backend_;
  const fuzz::FixedCertificateStore store_;
  const fuzz::NoProcesses processes_;
  const fuzz::FixedSerialPorts ports_;
  const fuzz::MemorySpooler spooler_{203};
  const testing::FakeUserDataProtection protection_{"fuzz user"};
  std::stop_source stop_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<long> clock_seconds_{0};
  std::optional<app::Services> services_;
  std::unique_ptr<gate::GateServer> server_;  // stopped before the services go
};

GateHarness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static GateHarness the_harness;
  harness = &the_harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->serve(fuzz::text_of(data, size));
  return 0;
}
