/*
 * Checks reading the port file, matching the target list by origin, and the pass counting that
 * ends the watch.
 */
#include "window/watch.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace orvik::window {
namespace {

using testing::TempDir;

TEST(WatchTest, DevToolsPortFile) {
  // The 4096-byte limit is checked exactly: "9222\n" is 5 bytes, so 4091 more make 4096 and pass,
  // while 4092 make 4097 and fail. A sign, zero and values above 65535 are all rejected.
  const struct {
    std::string_view name;
    std::optional<std::string> content;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"as the browser writes it", "39215\n/devtools/browser/5f1c", 39215},
      {"blanks around the number", "  8000 \r\n", 8000},
      {"only a number", "65535", 65535},
      {"zero", "0\n", std::nullopt},
      {"too large", "65536\n", std::nullopt},
      {"signed", "+80\n", std::nullopt},
      {"not a number", "port\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"longer than 4096 bytes", "9222\n" + std::string(4092, 'x'), std::nullopt},
      {"exactly 4096 bytes", "9222\n" + std::string(4091, 'x'), 9222},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so the missing case has no file left over from an earlier
    // one.
    TempDir webview;
    if (c.content) webview.write("DevToolsActivePort", *c.content);
    EXPECT_EQ(devtools_port(webview.path()), c.port) << c.name;
  }
}

TEST(WatchTest, TargetListNamesTheWindowByTheGateOrigin) {
  constexpr std::string_view gate = "http://127.0.0.1:4100";
  // Origins compare as text, so localhost does not match 127.0.0.1. In the odd-members case the
  // first three entries are skipped, and the last, which has no path, still matches the gate.
  const struct {
    std::string_view name;
    std::string_view body;
    std::optional<WindowSighting> sighting;
  } cases[] = {
      {"page on the gate", R"([{"type":"page","url":"http://127.0.0.1:4100/chat?x=1"}])",
       WindowSighting::kPresent},
      {"host written in capitals", R"([{"type":"page","url":"HTTP://127.0.0.1:4100/"}])",
       WindowSighting::kPresent},
      {"navigated elsewhere", R"([{"type":"page","url":"https://example.org/"}])",
       WindowSighting::kAbsent},
      {"other port", R"([{"type":"page","url":"http://127.0.0.1:4101/"}])",
       WindowSighting::kAbsent},
      {"localhost is another origin", R"([{"type":"page","url":"http://localhost:4100/"}])",
       WindowSighting::kAbsent},
      {"worker on the gate", R"([{"type":"service_worker","url":"http://127.0.0.1:4100/sw.js"}])",
       WindowSighting::kAbsent},
      {"no targets", "[]", WindowSighting::kAbsent},
      {"odd members skipped",
       R"([1,{"type":"page"},{"type":"page","url":7},{"type":"page","url":"http://127.0.0.1:4100"}])",
       WindowSighting::kPresent},
      {"object", R"({"type":"page"})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sighting_in_target_list(c.body, gate), c.sighting) << c.name;
}

TEST(WatchTest, EndsAfterThreeAbsentPassesOnceSeen) {
  using enum WindowSighting;
  // In closed, the first absence comes before any sighting and does not count; the window is seen
  // at pass 2 and the watch ends at pass 5. In reappears, the present at pass 4 resets a count of
  // two, and the end comes three passes later, at 7.
  const struct {
    std::string_view name;
    std::vector<WindowSighting> passes;
    std::size_t ends_after;  // passes taken; 0: still watching after all of them
  } cases[] = {
      {"never seen waits", {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}, 0},
      {"closed", {kAbsent, kPresent, kAbsent, kAbsent, kAbsent}, 5},
      {"reappears", {kPresent, kAbsent, kAbsent, kPresent, kAbsent, kAbsent, kAbsent}, 7},
      {"undecided resets the count", {kPresent, kAbsent, kAbsent, kUndecided, kAbsent, kAbsent}, 0},
      {"undecided does not count as seen", {kUndecided, kAbsent, kAbsent, kAbsent}, 0},
  };
  for (const auto& c : cases) {
    WindowWatch watch;
    std::size_t ended = 0;
    // Passes stop at the first end, so ended records the pass that ended the watch.
    for (std::size_t i = 0; i < c.passes.size() && ended == 0; ++i) {
      if (watch.window_gone_after(c.passes[i])) ended = i + 1;
    }
    EXPECT_EQ(ended, c.ends_after) << c.name;
  }
}

}  // namespace
}  // namespace orvik::window
