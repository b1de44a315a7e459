#pragma once

// Runs the built programs the way a user would, with a clean, controlled environment.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace orvik::testing {

inline const std::filesystem::path kAssistantPath = ORVIK_ASSISTANT_PATH;

// Runs `program` with `arguments`. Display variables are removed so that no dialog can open;
// `overrides` replace or add variables. Fails the test when the program cannot be started.
platform::ProcessResult run_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const std::map<std::string, std::string>& overrides = {},
                                    const std::vector<std::string>& removals = {},
                                    const std::filesystem::path& working_directory = {});

}  // namespace orvik::testing
