/*
 * Checks word splitting and the order of the browser's arguments.
 */
#include "window/launch.hpp"

#include <gtest/gtest.h>

namespace orvik::window {
namespace {

TEST(LaunchTest, ExtraArgumentsSplitLikeShellWords) {
  // Adjacent quoted and unquoted pieces join into one word (x""y gives xy), and empty quotes still
  // give a word. $, ~, * and backslashes pass through unchanged.
  const struct {
    std::string_view text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"--no-sandbox  --disable-gpu", {"--no-sandbox", "--disable-gpu"}},
      {R"(--host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1")",
       {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"}},
      {R"('a "b"' "c 'd'")", {R"(a "b")", "c 'd'"}},
      {R"(x""y '' "")", {"xy", "", ""}},
      {R"($HOME ~ \n *)", {"$HOME", "~", R"(\n)", "*"}},
      {R"(--open="unclosed rest)", {"--open=unclosed rest"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_argument_words(c.text), c.words) << c.text;
}

TEST(LaunchTest, ArgumentsInTheirOrder) {
  const std::string url = "http://127.0.0.1:4000/__orvik/enter?k=abc";
  EXPECT_EQ(browser_arguments(url, "/home/u/orvik-chat/webview", false, {"--x"}),
            (std::vector<std::string>{"--app=" + url, "--user-agent=orvik-chat",
                                      "--user-data-dir=/home/u/orvik-chat/webview",
                                      "--no-first-run", "--disable-extensions", "--x"}));
  // In E2E mode the debugging flags follow the fixed ones. The comparison skips the first two
  // arguments, and a profile path containing a space stays one argument.
  const auto e2e = browser_arguments(url, "/p w/webview", true, {});
  EXPECT_EQ(std::vector(e2e.begin() + 2, e2e.end()),
            (std::vector<std::string>{"--user-data-dir=/p w/webview", "--no-first-run",
                                      "--disable-extensions", "--remote-debugging-port=0",
                                      "--remote-debugging-address=127.0.0.1"}));
}

}  // namespace
}  // namespace orvik::window
