#include "common/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using Arguments = std::vector<std::string>;

std::string show(const Arguments& arguments) {
  std::string out;
  for (const auto& a : arguments) out += "<" + a + ">";
  return out;
}

TEST(WindowsCommandLineTest, QuotingWritesWhatTheRulesNeed) {
  const struct {
    std::string_view argument;
    std::string_view quoted;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\dir\ x)", R"("C:\dir\ x")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << "argument: " << c.argument;
  }
}

// Whatever the arguments, splitting the joined line gives them back.
TEST(WindowsCommandLineTest, JoinedLinesSplitIntoTheSameArguments) {
  const struct {
    std::string program;
    Arguments arguments;
  } cases[] = {
      {R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
       {"--app=http://127.0.0.1:5173/entry?ticket=ab", "--user-agent=orvik-chat",
        R"(--user-data-dir=C:\Users\Ада Л\AppData\Local\orvik-chat\webview)", "--no-first-run"}},
      {"rundll32", {"url.dll,FileProtocolHandler", "https://accounts.example/auth?a=1&b=\"2\""}},
      {"p", {"", "", "x"}},
      {"p", {R"(\)", R"(\\)", R"(\")", R"(a\\"b)", R"("")", R"(trailing\)"}},
      {"p", {" leading", "trailing ", "\ttab", "two  blanks"}},
      {"p", {R"(C:\my dir\)", R"(C:\my dir\\)", "next"}},
      {"p", {"line\nbreak", "\v"}},
      {"", {"only arguments"}},
      {"C:\\dir with blank\\p.exe", {}},
  };
  for (const auto& c : cases) {
    const std::string line = join_windows_command_line(c.program, c.arguments);
    Arguments expected = {c.program};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    const Arguments got = split_windows_command_line(line);
    EXPECT_EQ(got, expected) << "line: " << line << "\n got: " << show(got);
  }
}

TEST(WindowsCommandLineTest, AProgramPathWithAQuoteIsRefused) {
  const Arguments arguments = {"x"};
  EXPECT_EQ(join_windows_command_line(R"(C:\a"b\p.exe)", arguments), "");
}

}  // namespace
}  // namespace orvik
