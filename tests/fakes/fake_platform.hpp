/*
 * Fakes of the environment, paths, machine identity, browser discovery, processes and user output,
 * which tests fill through public fields or setters and which the code under test reads through
 * the platform interfaces. Only FakeBrowserDiscovery and FakeProcesses lock a mutex; the other
 * fakes take no lock. None of them touches the real machine: no variable, path or process is read
 * or started.
 */
#pragma once

// Fakes of the platform seam for tests that need a machine they can set up.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/user_output.hpp"

namespace orvik::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  // If a name appears twice in the list, the map keeps the first pair given.
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  // This replaces any value the name already has.
  void set(const std::string& name, std::string value) { variables_[name] = std::move(value); }
  void unset(const std::string& name) { variables_.erase(name); }

  // A variable set to an empty string yields that empty string; only a name that was never set, or
  // was unset, yields nullopt.
  std::optional<std::string> variable(std::string_view name) const override {
    const auto it = variables_.find(std::string(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> variables_;
};

class FakePaths final : public platform::Paths {
 public:
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> current;

  std::optional<std::filesystem::path> executable_path() const override { return executable; }
  // The environment is ignored, so `local_data` is returned whatever variables are set.
  std::optional<std::filesystem::path> local_app_data(const platform::Environment&) const override {
    return local_data;
  }
  std::optional<std::filesystem::path> current_directory() const override { return current; }
};

class FakeMachineSource final : public platform::MachineSource {
 public:
  std::optional<std::string> installation;
  std::optional<std::string> computer;

  std::optional<std::string> installation_id() const override { return installation; }
  // As with the paths, the environment argument plays no part in the answer.
  std::optional<std::string> computer_name(const platform::Environment&) const override {
    return computer;
  }
};

// The window probe answers from a script of process lists, one per call; past its end it reports
// no window.
class FakeBrowserDiscovery final : public platform::BrowserDiscovery {
 public:
  using Probe = std::expected<std::vector<int>, std::string>;
  std::vector<std::filesystem::path> browsers;

  std::vector<std::filesystem::path> candidates(const platform::Environment&) const override {
    return browsers;
  }
  // The probes answer these in turn, then `afterwards` for good (by default: no window).
  void script_probes(std::vector<Probe> probes, Probe afterwards = std::vector<int>{}) {
    MutexLock lock(mutex_);
    probes_ = std::move(probes);
    afterwards_ = std::move(afterwards);
    // Resetting the cursor makes a new script start from its first probe.
    next_ = 0;
  }
  // The browser path is ignored, and every caller shares one script.
  Probe window_processes(const std::filesystem::path&) const override {
    MutexLock lock(mutex_);
    // With script_probes({a, b}), the calls answer a, b, then `afterwards` from then on; `next_`
    // stops at the size, so it never runs past the end.
    if (next_ >= probes_.size()) return afterwards_;
    return probes_[next_++];
  }

 private:
  mutable Mutex mutex_;
  std::vector<Probe> probes_ GUARDED_BY(mutex_);
  Probe afterwards_ GUARDED_BY(mutex_);
  mutable std::size_t next_ GUARDED_BY(mutex_) = 0;
};

// Records the programs it is asked to start detached and the processes it is asked to kill;
// `start_error` makes starting fail. It starts no child and runs no program.
class FakeProcesses final : public platform::Processes {
 public:
  std::optional<std::string> start_error;

  std::expected<platform::ProcessResult, std::string> run(
      const platform::ProcessLaunch&) const override {
    // run and start always fail with this message.
    return std::unexpected("not available in this test");
  }
  std::expected<void, std::string> start_detached(const platform::ProcessLaunch& launch) const override {
    MutexLock lock(mutex_);
    // The launch is recorded before `start_error` is checked, so a failed start still shows up in
    // started().
    started_.push_back(launch);
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start(
      const platform::ChildLaunch&) const override {
    return std::unexpected("not available in this test");
  }
  // Only the id is recorded, in call order, and no process is signalled.
  void kill_process(int process_id) const override {
    MutexLock lock(mutex_);
    killed_.push_back(process_id);
  }
  [[nodiscard]] std::vector<platform::ProcessLaunch> started() const {
    MutexLock lock(mutex_);
    return started_;
  }
  [[nodiscard]] std::vector<int> killed() const {
    MutexLock lock(mutex_);
    return killed_;
  }

 private:
  mutable Mutex mutex_;
  mutable std::vector<platform::ProcessLaunch> started_ GUARDED_BY(mutex_);
  mutable std::vector<int> killed_ GUARDED_BY(mutex_);
};

// Records what the program would have shown.
class FakeUserOutput final : public platform::UserOutput {
 public:
  bool console_available = true;
  std::string console;
  std::vector<std::string> messages;

  // When the console is unavailable, the text is dropped and false is returned; otherwise it is
  // appended with no separator.
  bool write_console(std::string_view text) override {
    if (!console_available) return false;
    console += text;
    return true;
  }
  // Each message is kept as its own entry, in order.
  void show_message(std::string_view message) override { messages.emplace_back(message); }
};

}  // namespace orvik::testing
