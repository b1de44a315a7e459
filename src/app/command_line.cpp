#include "app/command_line.hpp"

namespace orvik::app {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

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

std::vector<std::string> split_windows_command_line(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;

  // The program path: quotes toggle, nothing is escaped.
  std::string program;
  bool quoted = false;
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
  arguments.push_back(std::move(program));

  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;

    std::string argument;
    quoted = false;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
        if (i < text.size() && text[i] == '"') {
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
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (is_blank(c) && !quoted) {
        break;
      } else {
        argument.push_back(c);
        ++i;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace orvik::app
