#pragma once

// The program's command line: `--device-id`, `--self-test`, `--e2e` and an optional backend origin.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Splits a Windows command line (already converted to UTF-8) into arguments, program path first, by
// the rules of the Microsoft C runtime: blanks and tabs separate arguments outside double quotes; a
// double quote toggles quoting; inside quotes "" gives one literal double quote; 2n backslashes
// before a double quote give n backslashes and the quote toggles quoting, 2n+1 give n backslashes
// and a literal double quote; other backslashes are literal. The program path ends at the first
// blank or tab outside quotes and loses its quotes, with no backslash rules.
[[nodiscard]] std::vector<std::string> split_windows_command_line(std::string_view command_line);

}  // namespace orvik::app
