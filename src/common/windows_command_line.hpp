#pragma once

// A Windows command line is one string that the started program splits into its arguments; these
// are the rules of the Microsoft C runtime (and CommandLineToArgvW) for both directions, on UTF-8
// text. Pure functions: the program's own command line is split with them, and the platform's
// process starter joins a child's arguments with them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Splits a Windows command line (already converted to UTF-8) into arguments, program path first, by
// the rules of the Microsoft C runtime: blanks and tabs separate arguments outside double quotes; a
// double quote toggles quoting; inside quotes "" gives one literal double quote; 2n backslashes
// before a double quote give n backslashes and the quote toggles quoting, 2n+1 give n backslashes
// and a literal double quote; other backslashes are literal. The program path ends at the first
// blank or tab outside quotes and loses its quotes, with no backslash rules.
[[nodiscard]] std::vector<std::string> split_windows_command_line(std::string_view command_line);

// `argument` written so that the splitting above gives it back whole: as it is when it is not empty
// and holds no blank, tab, line break or double quote; else inside double quotes, with each double
// quote escaped by a backslash and the backslashes before a double quote (or before the closing
// one) doubled.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The command line that starts `program` with `arguments`: the program path quoted when it is empty
// or holds a blank or a tab (a path holds no double quote; one that does is refused as empty), then
// each argument quoted as above, separated by single blanks. Splitting it gives back the program
// path and the arguments. Empty when the program path holds a double quote.
[[nodiscard]] std::string join_windows_command_line(std::string_view program,
                                                    std::span<const std::string> arguments);

}  // namespace orvik
