// The demo workspace's scanning panel in a real (headless) Chromium, straight from the stand-in: a
// keyboard scan that the program cannot take just now (its outbox full, 429; its store away, 503)
// stays with the page and is sent again under the same reading id until the program takes it. The
// program's "/local/scanner/read" is played by the page's own fetch, replaced for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"
#include "support/background_program.hpp"
#include "support/devtools.hpp"
#include "support/real_browser.hpp"
#include "support/standin.hpp"
#include "window/launch.hpp"
#include "window/watch.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// The program's answers to the scan, in turn, then 200 for good; the posts the page made.
constexpr std::string_view kScanTwiceRefusedForNow = R"JS(
(async () => {
  const pause = () => new Promise((later) => setTimeout(later, 50));
  const answers = [429, 503];
  const posted = [];
  window.fetch = async (url, init) => {
    if (String(url) !== "/local/scanner/read") return new Response("{}", { status: 404 });
    const body = JSON.parse(init.body);
    posted.push(body);
    const status = answers.length ? answers.shift() : 200;
    const answer = status === 200 ? { queued: true, reading_id: body.reading_id }
                                  : { error: "not now" };
    return new Response(JSON.stringify(answer),
                        { status, headers: { "Content-Type": "application/json" } });
  };
  const input = document.getElementById("scan-input");
  input.value = "0104600000000017215PAGE";
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  for (let waited = 0; posted.length < 3 && waited < 20000; waited += 50) await pause();
  return posted;
})()
)JS";

fs::path chromium() {
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

TEST(DemoScanningPageTest, AScanTheProgramCannotTakeNowIsSentAgainUnderItsReadingId) {
  const fs::path browser_path = chromium();
  if (browser_path.empty()) GTEST_SKIP() << "no Chromium on this machine";
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  const testing::TempDir dir;
  const fs::path profile = dir / "profile";
  std::vector<std::string> arguments = {"--headless=new", "--remote-debugging-port=0",
                                        "--user-data-dir=" + profile.string()};
  for (std::string& word : window::split_argument_words(testing::kBrowserArguments)) {
    arguments.push_back(std::move(word));
  }
  arguments.push_back(standin->origin() + "/");
  auto browser = platform::Processes::system().start(
      {.process = {.program = browser_path, .arguments = arguments},
       .output = platform::ChildOutput::file,
       .output_file = dir / "chromium.log"});
  ASSERT_TRUE(browser.has_value()) << browser.error();

  std::string page;
  ASSERT_TRUE(eventually(
      [&] {
        const auto port = window::devtools_port(profile);
        if (!port) return false;
        const json pages = testing::devtools_pages(*port, standin->origin() + "/");
        if (pages.empty()) return false;
        page = pages[0].value("webSocketDebuggerUrl", "");
        return !page.empty();
      },
      60s));
  // The target may show the blank page the browser started with before the demo's document.
  ASSERT_TRUE(eventually(
      [&] {
        return testing::devtools_evaluate(page,
                                          "document.readyState === 'complete' && "
                                          "!!document.getElementById('scan-input')") == json(true);
      },
      60s));
  const auto posted = testing::devtools_evaluate(page, std::string(kScanTwiceRefusedForNow));
  (void)(*browser)->end(5s);

  ASSERT_TRUE(posted.has_value() && posted->is_array());
  ASSERT_EQ(posted->size(), 3U) << posted->dump() << ": refused for now, then taken";
  for (const json& post : *posted) {
    EXPECT_EQ(post, (*posted)[0]) << "the same reading id and code each time";
  }
  EXPECT_EQ((*posted)[0]["code"], "0104600000000017215PAGE");
}

}  // namespace
}  // namespace orvik
