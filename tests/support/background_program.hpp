#pragma once

// A program started in the background that a test can wait for, with a deadline, or kill.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::platform {
class ChildProcess;
}

namespace orvik::testing {

class BackgroundProgram {
 public:
  // Starts `program` with this process's environment plus `overrides`, less `removals`; its
  // standard output and error go to `output_file`. Fails the test when it cannot start.
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& overrides,
                    const std::vector<std::string>& removals,
                    const std::filesystem::path& output_file);
  ~BackgroundProgram();  // kills the program when it still runs
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The exit code (128 + signal for a signal) once it ended within `limit`; none otherwise.
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void kill();
  // Asks the program to end (SIGTERM); does not wait.
  void terminate();
  [[nodiscard]] int pid() const;  // -1 when it did not start

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

void poll_pause();

// Ends the process `pid` at once (SIGKILL); it is not waited for.
void kill_process(int pid);

// Polls `condition` every 20 ms until it holds or `limit` passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    poll_pause();
  }
  return true;
}

}  // namespace orvik::testing
