/*
 * Launches a program through the platform process runner with the caller's arguments, environment
 * changes and working directory, always adding the display variables to the removals.
 */
#include "support/programs.hpp"

#include <gtest/gtest.h>

namespace orvik::testing {

platform::ProcessResult run_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& overrides,
                                    const std::vector<std::string>& removals,
                                    const std::filesystem::path& working_directory) {
  platform::ProcessLaunch launch{
      .program = program, .arguments = arguments, .environment_overrides = overrides};
  launch.environment_removals = removals;
  launch.working_directory = working_directory;
  // DISPLAY and WAYLAND_DISPLAY are appended after the caller's removals, so they are removed even
  // when the caller lists none.
  launch.environment_removals.insert(launch.environment_removals.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
  auto result = platform::Processes::system().run(launch);
  // A launch failure is recorded as a non-fatal test failure, and an empty ProcessResult is
  // returned so the calling test goes on.
  EXPECT_TRUE(result.has_value()) << program << ": " << (result ? "" : result.error());
  return result.value_or(platform::ProcessResult{});
}

}  // namespace orvik::testing
