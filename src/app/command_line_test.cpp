/*
 * Runs a table of argument lists through parse_command_line and compares every field, labelling
 * failures with the bracketed arguments.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

using Arguments = std::vector<std::string>;

std::string show(const Arguments& arguments) {
  std::string out;
  // The brackets make an empty argument visible as <>.
  for (const auto& a : arguments) out += "<" + a + ">";
  return out;
}

TEST(CommandLineTest, Options) {
  // The cases cover case sensitivity ("--E2E" is ignored), unknown options ("--verbose" is
  // skipped) and the first origin winning over a later one. They also cover one-character, empty
  // and "-x" origins.
  const struct {
    Arguments arguments;
    bool device_id, self_test, e2e;
    std::optional<std::string> origin;
  } cases[] = {
      {{}, false, false, false, std::nullopt},
      {{"--e2e"}, false, false, true, std::nullopt},
      {{"--device-id", "not an origin"}, true, false, false, "not an origin"},
      {{"--verbose", "https://b.example", "https://c.example"},
       false,
       false,
       false,
       "https://b.example"},
      {{"--E2E", "--self-test"}, false, true, false, std::nullopt},
      {{"-"}, false, false, false, "-"},
      {{""}, false, false, false, ""},
      {{"-x", "--e2e"}, false, false, true, "-x"},
  };
  for (const auto& c : cases) {
    const CommandLine line = parse_command_line(c.arguments);
    EXPECT_EQ(line.device_id, c.device_id) << show(c.arguments);
    EXPECT_EQ(line.self_test, c.self_test) << show(c.arguments);
    EXPECT_EQ(line.e2e, c.e2e) << show(c.arguments);
    EXPECT_EQ(line.origin, c.origin) << show(c.arguments);
  }
}

}  // namespace
}  // namespace orvik::app
