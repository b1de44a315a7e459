/*
 * Table tests for the Windows command-line rules. They cover splitting, quoting single arguments,
 * and round trips where joined arguments must split back into the program path followed by the
 * same arguments. The last test covers the refused program path.
 */
#include "common/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using Arguments = std::vector<std::string>;

// Wraps each argument in angle brackets, so empty arguments and leading or trailing blanks stay
// visible in failure messages.
std::string show(const Arguments& arguments) {
  std::string out;
  for (const auto& a : arguments) out += "<" + a + ">";
  return out;
}

// Example from the table: in `p a\\"b c"`, two backslashes before the quote give one backslash and
// open quoting. That yields `a\b c` as one argument.
TEST(WindowsCommandLineTest, SplittingRules) {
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
    // The line and the bracketed result are printed, since a wrong split is hard to read from the
    // vectors alone.
    EXPECT_EQ(got, c.expected) << "line: " << c.line << "\n got: " << show(got);
  }
}

// Example: `a\"b` has one backslash before a quote. It is doubled to two, and a third escapes the
// quote, giving `"a\\\"b"`.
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
  // The cases cover blanks in paths, empty arguments, runs of backslashes before quotes and at the
  // end, and line breaks and vertical tabs. They also cover an empty program path and no arguments
  // at all.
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
    // The expected list starts with the program, because splitting returns the program path as its
    // first element.
    Arguments expected = {c.program};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    const Arguments got = split_windows_command_line(line);
    EXPECT_EQ(got, expected) << "line: " << line << "\n got: " << show(got);
  }
}

TEST(WindowsCommandLineTest, AProgramPathWithAQuoteIsRefused) {
  const Arguments arguments = {"x"};
  // A path with a quote is refused as an empty line rather than joined into one that would split
  // differently.
  EXPECT_EQ(join_windows_command_line(R"(C:\a"b\p.exe)", arguments), "");
}

}  // namespace
}  // namespace orvik
