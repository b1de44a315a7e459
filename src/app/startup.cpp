/*
 * Runs the program from its arguments to its exit code. `--device-id` and `--self-test` are
 * answered directly. Otherwise `start_and_watch` resolves the origin, browser, identity, profile,
 * single instance and token in turn, and the first failure shows one message and returns
 * `kExitFatal`. After that it builds `Services`, starts the provider fetch, gate, handover,
 * session resume and signer, opens the browser window, starts diagnostics and watches the window.
 * Everything started goes into a `Running`, so `stop_services` can stop it whether start-up
 * returned early or the window closed. One stop source, fed by the caller's token, ends backend
 * exchanges and the window watch.
 */
#include "app/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <system_error>

#include "account/account.hpp"
#include "app/services.hpp"
#include "app/command_line.hpp"
#include "app/machine_identity.hpp"
#include "app/version.hpp"
#include "backend/providers.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/event.hpp"
#include "platform/thread.hpp"
#include "config/directories.hpp"
#include "config/settings.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/selftest.hpp"
#include "gate/gate.hpp"
#include "platform/peer_filter.hpp"
#include "instance_win/instance.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/certificate_store.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/installed_software.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/peer_identity.hpp"
#include "platform/label_spooler.hpp"
#include "platform/processes.hpp"
#include "platform/serial_ports.hpp"
#include "platform/user_data_protection.hpp"
#include "platform/user_output.hpp"
#include "certificates/certificate_provider.hpp"
#include "printer/emulated_printer.hpp"
#include "printer/spooler_printer.hpp"
#include "session/session_manager.hpp"
#include "signer/session_file.hpp"
#include "signer/signer.hpp"
#include "trace/trace.hpp"
#include "window/launch.hpp"
#include "window/watch.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// Every fatal start-up error goes through here: the message is shown to the user and the fatal
// exit code returned.
int fatal(platform::UserOutput& output, std::string_view message) {
  output.show_message(message);
  return kExitFatal;
}

int print_device_id(const StartupPlatform& platform) {
  const auto identity = machine_identity(platform.machine, platform.environment);
  // A machine without an identity makes `--device-id` fail the same way start-up does.
  if (!identity) return fatal(platform.output, identity.error());
  // Without a console to write to, the identity is shown the way fatal messages are.
  if (!platform.output.write_console(*identity + "\n")) platform.output.show_message(*identity);
  return kExitSuccess;
}

}  // namespace

// Each piece is the platform's real one. The optional pointers stay null, so callers fall back to
// the system's versions.
StartupPlatform StartupPlatform::system() {
  return StartupPlatform{
      .environment = platform::Environment::process(),
      .paths = platform::Paths::system(),
      .machine = platform::MachineSource::system(),
      .browsers = platform::BrowserDiscovery::system(),
      .output = platform::UserOutput::system(),
      .processes = platform::Processes::system(),
      .file_locks = platform::FileLocks::system(),
  };
}

std::expected<std::string, std::string> resolve_backend_origin(
    const std::optional<std::string>& argument, const fs::path& settings_directory,
    std::string_view built_in_origin) {
  // An argument is never replaced by a fallback: an invalid one yields the rule's error even when
  // the file or built-in would pass.
  if (argument) return config::validate_backend_origin(*argument);
  const fs::path file = settings_directory / "backend.url";
  // A missing or unreadable file, or one without an origin line, falls through to the built-in
  // origin. An origin line that breaks the rule is returned as an error instead.
  if (exists_as_regular_file(file)) {
    if (auto content = read_file(file)) {
      if (auto line = config::backend_url_line(*content))
        return config::validate_backend_origin(*line);
    }
  }
  // A built-in origin that is not valid UTF-8 counts as empty. Surrounding spaces are trimmed, so
  // "  " also leads to `kFallbackBackendOrigin`.
  const std::string_view built_in = is_valid_utf8(built_in_origin) ? trim(built_in_origin) : "";
  if (built_in.empty()) return std::string(kFallbackBackendOrigin);
  return config::validate_backend_origin(built_in);
}

namespace {

// The printer the scanner gets when it is made: the test printer writing PNG files into the
// profile when ASSISTANT_SCANNER_EMULATE is exactly "1", else the system's print spooler.
std::function<std::unique_ptr<printer::LabelPrinter>()> label_printer_choice(
    const StartupPlatform& platform, const fs::path& profile) {
  // The spooler reference binds to the platform's fake or the system's spooler. The environment is
  // read each time the printer is made, not when this choice is made.
  return [&environment = platform.environment,
          &spooler = platform.label_spooler ? *platform.label_spooler
                                            : platform::LabelSpooler::system(),
          folder = profile / "scanner-test-labels"]() -> std::unique_ptr<printer::LabelPrinter> {
    if (environment.variable("ASSISTANT_SCANNER_EMULATE") == "1") {
      return std::make_unique<printer::EmulatedPrinter>(folder);
    }
    return printer::spooler_label_printer(spooler);
  };
}

// What start-up has started, stopped in reverse order by `stop_services`.
struct Running {
  // Declared first so that, on destruction in reverse order, it outlives `services`, which holds a
  // reference to it.
  std::unique_ptr<platform::UserDataProtection> protection;  // used by the services
  // Optional because `Services` is neither copyable nor movable: it is emplaced in place once the
  // facts are known.
  std::optional<Services> services;
  std::optional<window::WindowLauncher> launcher;
  std::jthread providers;
  std::unique_ptr<gate::GateServer> gate;
  std::unique_ptr<instance::HandoverService> handover;
  // Runs the session resume. It ends when the resume ends, so it is only joined, not asked to
  // stop.
  std::jthread resume;
  // Declared before `signer`, so the thread that signals it is destroyed first.
  Event signer_ready;
  std::jthread signer;
  std::jthread diagnostics;
};

// Ends every exchange in flight first, so that no thread waits out a backend time-out, then stops
// the services in reverse order of their start and joins their threads.
void stop_services(Running& running, std::stop_source& program_stop) {
  trace("program stops");
  // Stopping the program's token first makes backend exchanges in flight end early, so the joins
  // below do not wait out time-outs.
  program_stop.request_stop();
  if (running.diagnostics.joinable()) {
    running.diagnostics.request_stop();
    running.diagnostics.join();
  }
  if (running.signer.joinable()) {
    running.signer.request_stop();
    running.signer.join();
  }
  // The handover and gate stop taking requests before the resume and provider threads are joined,
  // and before the scanner shuts down.
  if (running.handover) running.handover->stop();
  if (running.gate) running.gate->stop();
  if (running.resume.joinable()) running.resume.join();
  if (running.providers.joinable()) running.providers.join();
  // No request reaches the scanner any more: the session ends (a serial port's bytes stored first)
  // and its threads are joined.
  if (running.services) running.services->scanner().shutdown();
  // Reset order follows the references: the handover's callback uses the gate server, the gate
  // serves `services.gate()`, and the launcher is used by the handover. All of them go before
  // `services`.
  running.handover.reset();
  running.gate.reset();
  running.launcher.reset();
  running.services.reset();
  trace("program stopped");
}

// The self-test reports on the workstation and ends the program; it starts nothing else.
int self_test(const CommandLine& command_line, const StartupPlatform& platform) {
  // The self-test resolves the origin the same way a normal start does, but never touches the
  // profile, instance lock or machine identity.
  const auto origin = resolve_backend_origin(
      command_line.origin, config::settings_directory(platform.paths), built_in_backend_origin());
  if (!origin) return fatal(platform.output, origin.error());
  const auto printers = printer::spooler_label_printer(
      platform.label_spooler ? *platform.label_spooler : platform::LabelSpooler::system());
  // The report goes into the current directory, or to an empty path when that directory cannot be
  // read.
  return diagnostics::run_self_test(diagnostics::SelfTestFacts{
      .backend_origin = *origin,
      .browsers = platform.browsers.candidates(platform.environment),
      .certificates = platform.certificate_store ? *platform.certificate_store
                                                 : platform::CertificateStore::system(),
      .printers = *printers,
      .serial_ports =
          platform.serial_ports ? *platform.serial_ports : platform::SerialPorts::system(),
      .report_folder = platform.paths.current_directory().value_or(fs::path()),
      .output = platform.output,
  });
}

// Every object it starts is stored in `running` before anything that can fail later, so `run`
// stops it after any return.
int start_and_watch(const CommandLine& command_line, const StartupPlatform& platform,
                    const std::stop_token& stop, Running& running) {
  const fs::path settings_directory = config::settings_directory(platform.paths);
  const auto origin =
      resolve_backend_origin(command_line.origin, settings_directory, built_in_backend_origin());
  if (!origin) return fatal(platform.output, origin.error());

  const std::vector<fs::path> browsers = platform.browsers.candidates(platform.environment);
  if (browsers.empty()) return fatal(platform.output, kNoBrowser);

  const auto identity = machine_identity(platform.machine, platform.environment);
  if (!identity) return fatal(platform.output, identity.error());

  const auto webview = config::webview_directory(platform.environment, platform.paths);
  if (!webview) return fatal(platform.output, webview.error());
  const fs::path profile = config::profile_directory(platform.environment, platform.paths);
  if (auto created = platform::create_private_directories(profile); !created) {
    return fatal(platform.output, created.error());
  }

  auto instance = instance::acquire_instance(profile, platform.file_locks);
  if (!instance) return fatal(platform.output, instance.error());
  // Another instance already runs and has been handed this start; its window opens there, so this
  // run ends successfully without starting anything.
  if (std::holds_alternative<instance::HandedOver>(*instance)) return kExitSuccess;

  // Read once: the mode (certificate session or API token) is fixed for the run.
  const auto token = config::configured_api_token(platform.environment, settings_directory);
  if (!token) return fatal(platform.output, token.error());

  SessionFactory make_session;
  // An empty token means certificate mode: the session remembers its login in the profile. With a
  // token, `make_session` stays empty and `Services` has no session.
  if (token->empty()) make_session = certificate_sessions(profile / session::kRememberedFileName);
  // Without a platform protection, the system's protection is owned by `running` so that it
  // outlives the services.
  const platform::UserDataProtection* protection = platform.protection;
  if (protection == nullptr) {
    running.protection =
        platform::UserDataProtection::system(platform.environment, platform.paths, platform.machine);
    protection = running.protection.get();
  }
  Services& services = running.services.emplace(ServiceFacts{
      .backend_origin = *origin,
      .machine_identity = *identity,
      .settings_directory = settings_directory,
      .api_token = *token,
      .make_session = std::move(make_session),
      .certificates = std::make_shared<certificates::CertificateProvider>(
          platform.certificate_store ? *platform.certificate_store
                                     : platform::CertificateStore::system()),
      .processes = platform.processes,
      .stop = stop,
      .profile_directory = profile,
      .protection = *protection,
      .serial_ports =
          platform.serial_ports ? *platform.serial_ports : platform::SerialPorts::system(),
      .make_printer = label_printer_choice(platform, profile),
  });

  // The end-to-end mode is on when the flag is given or when the marker file exists in the
  // settings directory.
  const bool e2e = command_line.e2e || exists_as_regular_file(settings_directory / "e2e.enabled");

  // One fetch of the providers list; the thread ends with it.
  running.providers = start_thread("orvik-oauth-providers", [&services] {
    // A failed fetch leaves the provider list as it was; the thread ends with this one attempt.
    if (auto providers = backend::fetch_providers(services.sign_in_backend())) {
      services.providers().replace(std::move(*providers));
    }
  });

  // Only this user's processes are served: other users can read the launch URL from the browser's
  // command line.
  const platform::PeerIdentity& peers = platform::PeerIdentity::system();
  auto gate = gate::start_gate(services.gate(), {.admit = platform::same_user_only(peers, "gate")});
  if (!gate) return fatal(platform.output, gate.error());
  running.gate = std::move(*gate);
  // Stays valid until `stop_services` resets `running.gate`, after the handover that captures it.
  gate::GateServer& gate_server = *running.gate;
  trace("start {} gate {}", program_version(), gate_server.origin());

  const window::WindowLauncher& launcher = running.launcher.emplace(window::WindowLauncher{
      .processes = platform.processes,
      .environment = platform.environment,
      .discovery = platform.browsers,
      .browser = browsers.front(),
      .webview = *webview,
      .e2e = e2e,
  });
  // `std::get` cannot fail here, because the handed-over case has already returned. Each second
  // start asks the gate for a new window URL.
  running.handover = std::make_unique<instance::HandoverService>(
      std::get<instance::FirstInstance>(std::move(*instance)),
      [&gate_server] { return gate_server.gate().new_window_url(); }, launcher,
      platform::same_user_only(peers, "instance"));

  if (session::Session* session = services.session()) {
    // The resume may outlast the wait (a slow backend, a certificate that is not there); the window
    // opens either way, and the thread ends with the resume or with the program's stop.
    auto resumed = std::make_shared<Event>();
    // The `Event` is shared so that it stays alive whichever ends first: the resume thread or the
    // wait below.
    running.resume = start_thread("", [session, resumed, &services] {
      (void)session->resume();
      resumed->signal();
      // Once the login is back, readings an earlier run left pending go out on their own.
      services.start_scanner_for_pending();
    });
    (void)resumed->wait_for(kResumeWait);
  } else {
    // In API-token mode there is no login to wait for, so pending readings start out at once.
    services.start_scanner_for_pending();
  }

  running.signer = signer::start_signer(services.signer(
      *protection, profile / signer::kSessionFileName, running.signer_ready));
  // With credentials the backend may have work for the signer as soon as the window shows.
  if (account::has_credentials(services.account())) {
    (void)running.signer_ready.wait_for(kSignerReadyWait);
  }

  trace("window opens");
  // A browser that cannot start is fatal, and the system's error text is put into
  // `kWindowNotOpened`.
  if (auto opened = launcher.launch_window(gate_server.gate().new_window_url()); !opened) {
    return fatal(platform.output, fmt::format(fmt::runtime(kWindowNotOpened), opened.error()));
  }
  // Started only after the window has opened, with the gate's origin and the window's profile
  // directory.
  running.diagnostics = diagnostics::start_diagnostics(services.diagnostics(
      platform.installed_software ? *platform.installed_software
                                  : platform::InstalledSoftware::system(),
      *webview, gate_server.origin(), e2e));
  // Blocks until the window is gone or `stop` is requested. Only a true result is traced as a
  // close, and both cases exit successfully.
  if (window::watch_window(*webview, gate_server.origin(), platform.browsers,
                           platform.window_watch_interval, stop)) {
    trace("window closed");
  }
  return kExitSuccess;
}

}  // namespace

int run(std::span<const std::string> arguments, const StartupPlatform& platform,
        std::stop_token external_stop) {
  const CommandLine command_line = parse_command_line(arguments);
  // `--device-id` comes first, before origin, browser or profile checks, and `--self-test` next;
  // neither starts any service.
  if (command_line.device_id) return print_device_id(platform);
  if (command_line.self_test) return self_test(command_line, platform);

  std::stop_source program_stop;
  // Forwards the caller's stop into the program's own source. If the caller's stop has already
  // been requested, the callback runs at once.
  const std::stop_callback forward(external_stop, [&program_stop] { program_stop.request_stop(); });
  Running running;
  // Runs on every return of `start_and_watch`, fatal or not, so each thread has been joined before
  // `run` returns.
  const int code = start_and_watch(command_line, platform, program_stop.get_token(), running);
  stop_services(running, program_stop);
  return code;
}

}  // namespace orvik::app
