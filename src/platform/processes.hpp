#pragma once

// Starting other programs.
// Thread contract: every call of Processes is independent and safe from any thread; a ChildProcess
// is used by one thread at a time.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// Where a started child's standard output and error go. Its standard input is the null device.
enum class ChildOutput {
  inherited,  // this process's standard output and error
  file,       // both appended to ChildLaunch::output_file, which is made (owner-only) when missing
  piped,      // standard output to ChildProcess::read_line; standard error inherited
};

struct ChildLaunch {
  ProcessLaunch process;
  ChildOutput output = ChildOutput::inherited;
  std::filesystem::path output_file;  // for ChildOutput::file
};

// How end() ended a child.
struct ChildEnd {
  int exit_code = -1;   // as ProcessResult::exit_code
  bool killed = false;  // it was still running when the grace period ran out, and was killed
};

// A program this process started and that the handle owns. Destroying the handle kills a child that
// still runs and waits for it, so no child outlives its handle and none is left unreaped.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;
  virtual ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The system's id of the process (valid while the handle lives).
  [[nodiscard]] virtual int id() const = 0;

  // The exit code once the child has ended, waiting for that until `deadline` at most; none while
  // it still runs. A deadline in the past only looks.
  [[nodiscard]] virtual std::optional<int> wait_until(Clock::time_point deadline) = 0;
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds limit) {
    return wait_until(Clock::now() + limit);
  }

  // Asks the child to end (SIGTERM on POSIX) and returns at once. A child that has ended already
  // is left alone.
  virtual void terminate() = 0;

  // Asks the child to end like terminate(), waits `grace` at most, then kills it, and waits for
  // it. A child that has ended already is only reported.
  virtual ChildEnd end(std::chrono::milliseconds grace) = 0;

  // Ends the child at once, with no chance to clean up (SIGKILL on POSIX), and waits for it.
  // Returns its exit code: 128 + the signal number unless it had ended already.
  virtual int kill() = 0;

  // The next line of the child's standard output (ChildOutput::piped only), without its line end,
  // by `deadline`; none when the output ends or the deadline passes first.
  [[nodiscard]] virtual std::optional<std::string> read_line(Clock::time_point deadline) = 0;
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

  // Starts the program as a child of this process and returns its handle at once. The child
  // inherits no open file of this process but the standard streams `launch.output` names. The
  // error is the system's error text when the program cannot be started (not found, not
  // executable, the output file cannot be opened).
  [[nodiscard]] virtual std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const ChildLaunch& launch) const = 0;

  // Ends the process `process_id` at once (SIGKILL on POSIX), which need not be a child of this
  // process; it is not waited for. A process that has ended already is no error.
  virtual void kill_process(int process_id) const = 0;

  [[nodiscard]] static const Processes& system();
};

// Opens `address` with the system's default browser through this platform's opener, started with
// `processes` and not waited for. The error is the system's error text when the opener cannot be
// started.
[[nodiscard]] std::expected<void, std::string> open_in_default_browser(const Processes& processes,
                                                                       std::string_view address);

}  // namespace orvik::platform
