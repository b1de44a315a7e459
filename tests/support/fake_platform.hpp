/*
 * Test doubles for the platform interfaces: each answers from public fields or a map that the test
 * sets. The user-output fake records what would have been shown, so no call reaches the real
 * machine.
 */
#pragma once

// Fakes of the platform seam for tests that need a machine they can set up.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/user_output.hpp"

namespace orvik::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  // set replaces an existing value; unsetting a name that is absent does nothing.
  void set(const std::string& name, std::string value) { variables_[name] = std::move(value); }
  void unset(const std::string& name) { variables_.erase(name); }

  std::optional<std::string> variable(std::string_view name) const override {
    // The map's comparator is not transparent, so the name is copied into a std::string for the
    // lookup.
    const auto it = variables_.find(std::string(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> variables_;
};

class FakePaths final : public platform::Paths {
 public:
  // An empty optional models the platform failing to find that path.
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> current;

  std::optional<std::filesystem::path> executable_path() const override { return executable; }
  // The environment is ignored; local_data is returned as set.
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
  std::optional<std::string> computer_name(const platform::Environment&) const override {
    return computer;
  }
};

class FakeBrowserDiscovery final : public platform::BrowserDiscovery {
 public:
  std::vector<std::filesystem::path> browsers;

  // The paths come back in the order the test listed them.
  std::vector<std::filesystem::path> candidates(const platform::Environment&) const override {
    return browsers;
  }
};

// Records what the program would have shown.
class FakeUserOutput final : public platform::UserOutput {
 public:
  // false models a process without a console: writes then report failure and keep nothing.
  bool console_available = true;
  std::string console;
  std::vector<std::string> messages;

  bool write_console(std::string_view text) override {
    if (!console_available) return false;
    // Writes are appended with no separator, so successive calls concatenate.
    console += text;
    return true;
  }
  void show_message(std::string_view message) override { messages.emplace_back(message); }
};

}  // namespace orvik::testing
