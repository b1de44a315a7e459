/*
 * Scans the arguments once, setting a flag for each exact option and keeping the first argument
 * without a leading "--" as the origin.
 */
#include "app/command_line.hpp"

namespace orvik::app {

CommandLine parse_command_line(std::span<const std::string> arguments) {
  CommandLine line;
  for (const std::string& argument : arguments) {
    if (argument == "--device-id") {
      line.device_id = true;
    } else if (argument == "--self-test") {
      line.self_test = true;
    } else if (argument == "--e2e") {
      line.e2e = true;
    } else if (!argument.starts_with("--") && !line.origin) {
      line.origin = argument;
    }
  }
  return line;
}

}  // namespace orvik::app
