#pragma once

// The program's command line: `--device-id`, `--self-test`, `--e2e` and an optional backend origin.
// The Windows command line is split by split_windows_command_line (common/windows_command_line.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/windows_command_line.hpp"

namespace orvik::app {

struct CommandLine {
  bool device_id = false;
  bool self_test = false;
  bool e2e = false;
  // The first argument that does not begin with "--" (even one shorter than two characters).
  std::optional<std::string> origin;
};

// Reads the arguments after the program path. Options are whole, case-sensitive arguments; any
// other argument beginning with "--" is ignored.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string> arguments);

}  // namespace orvik::app
