#pragma once

// Installed software whose lists a test sets, including a list that cannot be read.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installed_software.hpp"

namespace orvik::testing {

class FakeInstalledSoftware final : public platform::InstalledSoftware {
 public:
  std::expected<std::vector<platform::InstalledService>, std::string> service_list =
      std::vector<platform::InstalledService>{};
  platform::ProgramList program_list;

  std::string_view platform_name() const override { return "Linux"; }
  std::expected<std::vector<platform::InstalledService>, std::string> services() const override {
    return service_list;
  }
  platform::ProgramList programs() const override { return program_list; }
};

}  // namespace orvik::testing
