#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

using Arguments = std::vector<std::string>;

std::string show(const Arguments& arguments) {
  std::string out;
  for (const auto& a : arguments) out += "<" + a + ">";
  return out;
}

TEST(CommandLineTest, WindowsSplittingRules) {
  const struct {
    std::string_view line;
    Arguments expected;
  } cases[] = {
      {R"(orvik.exe)", {"orvik.exe"}},
      {R"("C:\Program Files\orvik\orvik.exe" --e2e)",
       {R"(C:\Program Files\orvik\orvik.exe)", "--e2e"}},
      {R"(C:\a\"b c\orvik.exe" x)", {R"(C:\a\b c\orvik.exe)", "x"}},
      {"p  a\t\tb  ", {"p", "a", "b"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "")", {"p", ""}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p """")", {"p", R"(")"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      {R"(p a\b\c)", {"p", R"(a\b\c)"}},
      {R"(p a\\ b)", {"p", R"(a\\)", "b"}},
      {R"(p \"a\")", {"p", R"("a")"}},
      {R"(p "C:\dir\\" next)", {"p", R"(C:\dir\)", "next"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {"p https://\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.\xD1\x80\xD1\x84",
       {"p", "https://\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.\xD1\x80\xD1\x84"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    const Arguments got = split_windows_command_line(c.line);
    EXPECT_EQ(got, c.expected) << "line: " << c.line << "\n got: " << show(got);
  }
}

TEST(CommandLineTest, Options) {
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
