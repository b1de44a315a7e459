#pragma once

// The program's entry: the start-up sequence and the exit code. Runs on the main thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvik::platform {
class BrowserDiscovery;
class CertificateStore;
class Environment;
class FileLocks;
class InstalledSoftware;
class MachineSource;
class LabelSpooler;
class Paths;
class Processes;
class SerialPorts;
class UserDataProtection;
class UserOutput;
}  // namespace orvik::platform

namespace orvik::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFatal = 1;

// How long start-up waits for the resume of the remembered certificate session.
inline constexpr std::chrono::seconds kResumeWait{8};
// How long start-up with credentials waits for the signer's first hello before the window opens.
inline constexpr std::chrono::seconds kSignerReadyWait{10};

inline constexpr std::string_view kNoBrowser =
    "На компьютере нет Microsoft Edge или Chrome. Установите Edge и запустите файл снова.";
// Filled with the system's error text.
inline constexpr std::string_view kWindowNotOpened = "Не удалось открыть окно браузера: {}";

// The platform pieces start-up uses; tests put fakes in.
struct StartupPlatform {
  const platform::Environment& environment;
  const platform::Paths& paths;
  const platform::MachineSource& machine;
  const platform::BrowserDiscovery& browsers;
  platform::UserOutput& output;
  const platform::Processes& processes;
  const platform::FileLocks& file_locks;
  std::chrono::milliseconds window_watch_interval = std::chrono::seconds(1);
  // The user's certificate store; none: the system's.
  const platform::CertificateStore* certificate_store = nullptr;
  // The protection of the current user's data; none: the system's.
  const platform::UserDataProtection* protection = nullptr;
  // The serial ports a scanner may sit on; none: the system's.
  const platform::SerialPorts* serial_ports = nullptr;
  // The print spooler that box labels go to; none: the system's.
  const platform::LabelSpooler* label_spooler = nullptr;
  // The software installed on the workstation, as the diagnostics read it; none: the system's.
  const platform::InstalledSoftware* installed_software = nullptr;

  [[nodiscard]] static StartupPlatform system();
};

// The backend origin: the command-line argument, else the first origin line of `backend.url` in the
// program directory, else the built-in origin. Each is checked by the origin rule; an empty
// built-in origin means the local stand-in, taken as it is. The error is the rule's message.
[[nodiscard]] std::expected<std::string, std::string> resolve_backend_origin(
    const std::optional<std::string>& argument, const std::filesystem::path& settings_directory,
    std::string_view built_in_origin);

// Runs the program with the arguments after the program path and returns its exit code. A fatal
// start-up error is shown to the user and gives kExitFatal. The program ends when its window has
// gone, at a fatal error or when `stop` is requested; either way every service it started is
// stopped and every thread joined before this returns. `--device-id` and `--self-test` start
// nothing: they report and return their own code.
[[nodiscard]] int run(std::span<const std::string> arguments, const StartupPlatform& platform,
                      std::stop_token stop = {});

}  // namespace orvik::app
