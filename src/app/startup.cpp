#include "app/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_line.hpp"
#include "app/machine_identity.hpp"
#include "app/version.hpp"
#include "backend/providers.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "config/directories.hpp"
#include "config/settings.hpp"
#include "gate/gate.hpp"
#include "instance_win/instance.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/certificate_store.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/user_output.hpp"
#include "session/session_manager.hpp"
#include "trace/trace.hpp"
#include "window/launch.hpp"
#include "window/watch.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

int fatal(platform::UserOutput& output, std::string_view message) {
  output.show_message(message);
  return kExitFatal;
}

int print_device_id(const StartupPlatform& platform) {
  const auto identity = machine_identity(platform.machine, platform.environment);
  if (!identity) return fatal(platform.output, identity.error());
  // Without a console to write to, the identity is shown the way fatal messages are.
  if (!platform.output.write_console(*identity + "\n")) platform.output.show_message(*identity);
  return kExitSuccess;
}

}  // namespace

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
    const std::optional<std::string>& argument, const fs::path& program_directory,
    std::string_view built_in_origin) {
  if (argument) return config::validate_backend_origin(*argument);
  const fs::path file = program_directory / "backend.url";
  if (exists_as_regular_file(file)) {
    if (auto content = read_file(file)) {
      if (auto line = config::backend_url_line(*content))
        return config::validate_backend_origin(*line);
    }
  }
  const std::string_view built_in = is_valid_utf8(built_in_origin) ? trim(built_in_origin) : "";
  if (built_in.empty()) return std::string(kFallbackBackendOrigin);
  return config::validate_backend_origin(built_in);
}

int run(std::span<const std::string> arguments, const StartupPlatform& platform) {
  const CommandLine command_line = parse_command_line(arguments);
  if (command_line.device_id) return print_device_id(platform);

  const fs::path program_directory = config::program_directory(platform.paths);
  const auto origin =
      resolve_backend_origin(command_line.origin, program_directory, built_in_backend_origin());
  if (!origin) return fatal(platform.output, origin.error());

  const std::vector<fs::path> browsers = platform.browsers.candidates(platform.environment);
  if (browsers.empty()) return fatal(platform.output, kNoBrowser);

  const auto identity = machine_identity(platform.machine, platform.environment);
  if (!identity) return fatal(platform.output, identity.error());

  const auto webview = config::webview_directory(platform.environment, platform.paths);
  if (!webview) return fatal(platform.output, webview.error());
  const fs::path profile = config::profile_directory(platform.environment, platform.paths);
  std::error_code created;
  fs::create_directories(profile, created);
  if (created) return fatal(platform.output, created.message());

  auto instance = instance::acquire_instance(profile, platform.file_locks);
  if (!instance) return fatal(platform.output, instance.error());
  if (std::holds_alternative<instance::HandedOver>(*instance)) return kExitSuccess;

  const auto token = config::configured_api_token(platform.environment, program_directory);
  if (!token) return fatal(platform.output, token.error());

  const auto certificate_provider = std::make_shared<certificates::CertificateProvider>(
      platform.certificate_store ? *platform.certificate_store
                                 : platform::CertificateStore::system());
  // With a configured token, calls carry that token and there is no certificate session.
  std::shared_ptr<session::SessionManager> session_manager;
  if (token->empty()) {
    session_manager = std::make_shared<session::SessionManager>(session::SessionConfig{
        .backend_origin = *origin,
        .machine_identity = *identity,
        .remembered_file = profile / session::kRememberedFileName,
        .certificates = certificate_provider,
    });
  }

  const bool e2e = command_line.e2e || exists_as_regular_file(program_directory / "e2e.enabled");

  const auto state = std::make_shared<AppState>(StartupFacts{
      .backend_origin = *origin,
      .machine_identity = *identity,
      .webview_directory = *webview,
      .profile_directory = profile,
      .e2e = e2e,
      .session_manager = session_manager,
      .certificates = certificate_provider,
      .processes = &platform.processes,
  });
  // The list is fetched once; the thread ends with the fetch (or with the process).
  start_thread("orvik-oauth-providers", [state] { backend::fetch_providers(*state); }).detach();

  const auto gate = gate::start_gate(state);
  if (!gate) return fatal(platform.output, gate.error());
  trace(fmt::format("start {} gate {}", program_version(), (*gate)->origin()));

  const window::WindowLauncher launcher{
      .processes = platform.processes,
      .environment = platform.environment,
      .discovery = platform.browsers,
      .browser = browsers.front(),
      .webview = *webview,
      .e2e = e2e,
  };
  // The listener and the lock it owns live as long as the process.
  start_thread("orvik-instance", [first = std::get<instance::FirstInstance>(std::move(*instance)),
                                  gate = *gate, launcher]() mutable {
    instance::run_instance_listener(std::move(first), gate, launcher);
  }).detach();

  if (session_manager) {
    // The resume may outlast the wait (a slow backend, a certificate that is not there); the thread
    // then finishes on its own and ends with the resume. The window opens either way.
    auto resumed = std::make_shared<std::promise<bool>>();
    auto result = resumed->get_future();
    start_thread("", [session_manager, resumed] {
      resumed->set_value(session_manager->resume());
    }).detach();
    (void)result.wait_for(kResumeWait);
  }

  trace("window opens");
  if (auto opened = launcher.launch_window((*gate)->new_window_url()); !opened) {
    return fatal(platform.output, fmt::format(fmt::runtime(kWindowNotOpened), opened.error()));
  }
  window::watch_window(*webview, (*gate)->origin(), platform.browsers,
                       platform.window_watch_interval);
  return kExitSuccess;
}

}  // namespace orvik::app
