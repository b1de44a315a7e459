/*
 * Converts between a Windows command line and its argument list, in both directions.
 * `split_windows_command_line` first reads the program path with its simpler rule, then loops over
 * arguments; one index `i` carries on from the path into the loop. `quote_windows_argument` writes
 * one argument so the splitter returns it unchanged. `join_windows_command_line` quotes the
 * program path and adds each quoted argument.
 */
#include "common/windows_command_line.hpp"

namespace orvik {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;

  // The program path: quotes toggle, nothing is escaped.
  std::string program;
  bool quoted = false;
  // Backslashes stay literal here. For example, `C:\a\"b c\orvik.exe" x` gives `C:\a\b
  // c\orvik.exe`. An unterminated quote runs to the end of the text.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      program.push_back(c);
    }
  }
  // The path is pushed even when empty, so an empty line splits into one empty string.
  arguments.push_back(std::move(program));

  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    // Blanks after the last argument add no empty argument.
    if (i >= text.size()) break;

    std::string argument;
    quoted = false;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
        if (i < text.size() && text[i] == '"') {
          // Example: `a\\\"b` has 3 backslashes, giving 3/2 = 1 backslash, and the odd count makes
          // the quote literal, giving `a\"b`.
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
          // An even count leaves the quote for the next round, where it toggles quoting.
        } else {
          argument.append(backslashes, '\\');
        }
      } else if (c == '"') {
        // Inside quotes, `""` yields one quote and quoting continues, so `"a""b"` gives `a"b`.
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (is_blank(c) && !quoted) {
        // `i` stays on the blank; the outer loop skips it.
        break;
      } else {
        argument.push_back(c);
        ++i;
      }
    }
    // Pushed even when empty, so `""` yields an empty argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string quote_windows_argument(std::string_view argument) {
  // Bare backslashes need no quoting, since the splitter treats them specially only before a
  // quote.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  // The run of backslashes is held back until the next character shows whether it precedes a
  // quote.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before a literal quote are doubled, and one more escapes the quote.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote must not be escaped by the argument's own trailing backslashes.
  quoted.append(backslashes * 2, '\\');
  // Example: `C:\my dir\` ends with 1 backslash, which is doubled, giving `"C:\my dir\\"`.
  quoted.push_back('"');
  return quoted;
}

std::string join_windows_command_line(std::string_view program,
                                      std::span<const std::string> arguments) {
  // The program-path rule has no escapes, so a path holding a quote could not split back whole.
  if (program.find('"') != std::string_view::npos) return {};
  std::string line;
  // An empty path becomes `""`, so splitting still gives an empty first element before the
  // arguments.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace orvik
