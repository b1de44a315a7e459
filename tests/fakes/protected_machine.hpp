#pragma once

// The real protection of the current user's data on a machine a test sets up: its master key under
// `home`, the machine id `installation_id`.

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_platform.hpp"
#include "platform/user_data_protection.hpp"

namespace orvik::testing {

struct ProtectedMachine {
  ProtectedMachine(const std::filesystem::path& home, std::string installation_id) {
    paths.local_data = home;
    source.installation = std::move(installation_id);
    protection = platform::UserDataProtection::system(environment, paths, source);
  }

  FakeEnvironment environment;
  FakePaths paths;
  FakeMachineSource source;
  std::unique_ptr<platform::UserDataProtection> protection;
};

}  // namespace orvik::testing
