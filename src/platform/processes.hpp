#pragma once

// Starting other programs.
// Thread contract: every call is independent and safe from any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

struct ProcessLaunch {
  std::filesystem::path program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> arguments;
  // Variables set (or replaced) in the child's environment, on top of this process's environment.
  std::map<std::string, std::string> environment_overrides;
  std::vector<std::string> environment_removals;
  std::filesystem::path working_directory;  // empty: this process's current directory
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number for a child ended by a signal
  std::string standard_output;
  std::string standard_error;
};

class Processes {
 public:
  Processes() = default;
  virtual ~Processes() = default;
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Runs the program to its end and captures both output streams. The error is the system's error
  // text when the program cannot be started.
  [[nodiscard]] virtual std::expected<ProcessResult, std::string> run(
      const ProcessLaunch& launch) const = 0;

  // Starts the program and returns at once; the program is never waited for, and it is reaped
  // when it ends (it leaves no zombie). Its standard streams are the null device, and it inherits
  // no open file of this process. The error is the system's error text when the program cannot be
  // started (not found, not executable).
  [[nodiscard]] virtual std::expected<void, std::string> start_detached(
      const ProcessLaunch& launch) const = 0;

  [[nodiscard]] static const Processes& system();
};

// Opens `address` with the system's default browser through this platform's opener, started with
// `processes` and not waited for. The error is the system's error text when the opener cannot be
// started.
[[nodiscard]] std::expected<void, std::string> open_in_default_browser(const Processes& processes,
                                                                       std::string_view address);

}  // namespace orvik::platform
