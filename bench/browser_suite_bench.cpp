// The browser suite in a real Chromium window on a virtual display, beside the browser's own
// screenshot of the same page: the suite's run time (the check script, with its 900 ms pause after
// a new chat, and the screenshot over the window's debugging WebSocket) and its PNG's size, against
// `chromium --headless --screenshot` of the demo application at the window's page size (after its
// data has loaded: 5 s of the page's virtual time), timed from its start to its end, in the same
// run. Prints each run, the medians and their ratios.
// Usage: orvik_browser_suite_bench [RUNS] (default 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "common/files.hpp"
#include "diagnostics/browser_suite.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/devtools.hpp"
#include "support/installation.hpp"
#include "support/label_reader.hpp"
#include "support/real_browser.hpp"
#include "support/standin.hpp"
#include "support/xvfb.hpp"
#include "window/launch.hpp"
#include "window/watch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";

// Sorts a copy and takes the middle value, or the mean of the two middle values for an even count;
// for example 3, 1, 2, 4 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. The caller must pass at
// least one value, which holds here because runs is at least 1.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The gate's origin from the program's trace.
std::string gate_origin(const orvik::testing::Installation& installation) {
  // A missing or unreadable trace reads as empty, so the search fails and the origin comes back
  // empty. The caller treats that as not ready yet and keeps polling.
  const std::string trace =
      orvik::read_file(orvik::testing::trace_file(installation)).value_or("");
  const std::string mark = "start " + std::string(orvik::app::program_version()) + " gate ";
  // Matches a line of the form "start VERSION gate ORIGIN" and returns ORIGIN, the rest of that
  // line. If no newline follows, find yields npos and substr takes everything to the end of the
  // trace.
  const auto at = trace.find(mark);
  if (at == std::string::npos) return "";
  const auto begin = at + mark.size();
  return trace.substr(begin, trace.find('\n', begin) - begin);
}

// One measured screenshot run. Width and height stay 0 when the PNG cannot be decoded.
struct Shot {
  double ms = 0;
  std::size_t png_bytes = 0;
  int width = 0;
  int height = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or negative argument makes atoi give 0 or less, which is raised to 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto standin = orvik::testing::Standin::start();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
    return 1;
  }
  orvik::testing::VirtualDisplay display;
  orvik::testing::Installation installation;
  orvik::testing::use_real_browser(installation, display);
  installation.environment["ASSISTANT_API_TOKEN"] = "bench-workstation-key-0123456789abcdef";
  orvik::testing::BackgroundProgram program(installation.program,
                                            {"--e2e", (*standin)->origin()},
                                            installation.environment, {},
                                            installation.dir / "output");
  std::string gate;
  // Polls for up to 60 s. It is ready only once the trace names the gate, the webview exposes a
  // debugging port, and the first page at the gate's root URL has a title containing the expected
  // text.
  const bool loaded = orvik::testing::eventually(
      [&] {
        gate = gate_origin(installation);
        const auto port = orvik::window::devtools_port(installation.webview());
        if (gate.empty() || !port) return false;
        const json pages = orvik::testing::devtools_pages(*port, gate + "/");
        return !pages.empty() &&
               pages[0].value("title", "").find("Таврел") != std::string::npos;
      },
      60s);
  if (!loaded) {
    std::fprintf(stderr, "the window did not show the demo application\n%s\n",
                 orvik::read_file(installation.dir / "output").value_or("").c_str());
    return 1;
  }

  std::vector<Shot> suite;
  for (int run = 0; run < runs; ++run) {
    // The timing covers the whole suite call, including its checks and its screenshot.
    const auto started = Clock::now();
    const auto result =
        orvik::diagnostics::run_browser_suite({.gate_origin = gate, .webview = installation.webview()});
    const double elapsed = ms_since(started);
    // A run with no screenshot cannot be measured, so the benchmark stops. It prints the result's
    // JSON if there was one, or otherwise the error.
    if (!result || (*result)["screenshots"].empty()) {
      std::fprintf(stderr, "run %d: the suite failed: %s\n", run + 1,
                   result ? result->dump().c_str() : result.error().c_str());
      return 1;
    }
    const std::string png = orvik::testing::decode_base64(
        (*result)["screenshots"][0]["png_base64"].get<std::string>());
    // The decoded image is only used for its size. The first run's size becomes the headless
    // window size.
    const auto image = orvik::testing::read_png_grey(png);
    Shot shot{.ms = elapsed, .png_bytes = png.size()};
    if (image) {
      shot.width = image->width;
      shot.height = image->height;
    }
    int passed = 0;
    // A check counts as passed only when its status is exactly "passed"; a check with no status
    // counts as failed.
    for (const json& check : (*result)["checks"]) passed += check.value("status", "") == "passed";
    std::printf("suite run %d: %.0f ms, %d of %zu checks passed, PNG %zu bytes (%d x %d)\n",
                run + 1, elapsed, passed, (*result)["checks"].size(), shot.png_bytes, shot.width,
                shot.height);
    suite.push_back(shot);
  }

  // The same page straight from the stand-in, at the size of the window's page.
  const auto words = orvik::window::split_argument_words(orvik::testing::kBrowserArguments);
  std::vector<Shot> headless;
  for (int run = 0; run < runs; ++run) {
    // A new temporary folder for each run gives every headless run a fresh profile, so nothing is
    // cached from an earlier run.
    orvik::testing::TempDir dir;
    const auto file = dir / "screenshot.png";
    std::vector<std::string> arguments = {
        "--headless", "--user-data-dir=" + (dir / "profile").string(),
        "--screenshot=" + file.string(),
        "--window-size=" + std::to_string(suite[0].width) + "," + std::to_string(suite[0].height),
        "--hide-scrollbars", "--virtual-time-budget=5000"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    arguments.push_back((*standin)->origin() + "/");
    // The timing spans the whole process, from launch to exit.
    const auto started = Clock::now();
    const auto ran = orvik::platform::Processes::system().run(
        {.program = std::string(kChromium), .arguments = arguments});
    const double elapsed = ms_since(started);
    const std::string png = orvik::read_file(file).value_or("");
    const auto image = orvik::testing::read_png_grey(png);
    // A run fails if the process could not start, exited non-zero, or left no decodable PNG.
    if (!ran || ran->exit_code != 0 || !image) {
      std::fprintf(stderr, "headless run %d failed: %s\n", run + 1,
                   ran ? ran->standard_error.c_str() : ran.error().c_str());
      return 1;
    }
    headless.push_back(
        {.ms = elapsed, .png_bytes = png.size(), .width = image->width, .height = image->height});
    std::printf("chromium --headless --screenshot run %d: %.0f ms, PNG %zu bytes (%d x %d)\n",
                run + 1, elapsed, png.size(), image->width, image->height);
  }

  const auto medians = [](const std::vector<Shot>& shots) {
    std::vector<double> ms;
    std::vector<double> bytes;
    for (const Shot& shot : shots) {
      ms.push_back(shot.ms);
      bytes.push_back(static_cast<double>(shot.png_bytes));
    }
    return std::pair(median(ms), median(bytes));
  };
  const auto [suite_ms, suite_bytes] = medians(suite);
  const auto [headless_ms, headless_bytes] = medians(headless);
  std::printf("median of %d runs: suite %.0f ms, PNG %.0f bytes; headless screenshot %.0f ms, PNG "
              "%.0f bytes\n",
              runs, suite_ms, suite_bytes, headless_ms, headless_bytes);
  // A ratio above 1 means the suite is slower or its PNG is larger. For example, 1800 ms against
  // 900 ms prints 2.00.
  std::printf("ratios: suite time / headless time %.2f, suite PNG / headless PNG %.2f\n",
              suite_ms / headless_ms, suite_bytes / headless_bytes);
  // Stops the background program and then any browser processes left behind by the installation.
  program.kill();
  orvik::testing::close_browser_processes(installation);
  return 0;
}
