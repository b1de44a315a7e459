// The browser suite in the real window: the program in E2E mode opens the demo application in
// Chromium on a virtual display, the operator signs in with a test certificate, and the suite,
// over the window's debugging port, finds every check passed and brings back a screenshot of the
// window at its size. Pages of other origins in the same browser are never chosen.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "app/version.hpp"
#include "common/files.hpp"
#include "diagnostics/browser_suite.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/devtools.hpp"
#include "support/installation.hpp"
#include "support/label_reader.hpp"
#include "support/real_browser.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/xvfb.hpp"
#include "window/watch.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::BackgroundProgram;
using testing::eventually;
using namespace std::chrono_literals;

const std::vector<std::string> kAllChecks = {
    "app_loaded",      "composer",           "horizontal_overflow",  "native_signer_connected",
    "certificate_bound_cabinets", "api_watch", "api_notifications", "api_artifacts",
    "api_operations",  "api_preferences",    "chat_suggestions",     "no_plain_private_key"};

// The program in E2E mode with its window in the system's Chromium, signed in with the test
// certificate "ec-valid" against a stand-in that checks the signature.
class SignedInWindow {
 public:
  SignedInWindow() {
    testing::StandinOptions options;
    options.signing_ca = testing::test_certs().signing_ca();
    standin = testing::start_standin(options);
    testing::use_real_browser(installation, display);
    installation.environment["ASSISTANT_CERT_STORE"] = testing::test_certs().store().string();
  }
  ~SignedInWindow() {
    if (program) program->kill();
    testing::close_browser_processes(installation);
  }
  SignedInWindow(const SignedInWindow&) = delete;
  SignedInWindow& operator=(const SignedInWindow&) = delete;

  // Starts the program and signs in from the window; false (with test failures) when it did not.
  bool start_and_sign_in() {
    if (!standin) return false;
    program = std::make_unique<BackgroundProgram>(
        installation.program, std::vector<std::string>{"--e2e", standin->origin()},
        installation.environment, std::vector<std::string>{}, installation.dir / "output");
    const bool loaded = eventually([&] { return !page_socket().empty(); }, 60s);
    EXPECT_TRUE(loaded) << read_file(installation.dir / "output").value_or("");
    if (!loaded) return false;
    const std::string thumbprint = testing::test_certs().get("ec-valid").thumbprint;
    EXPECT_TRUE(eventually(
        [&] {
          return evaluate("[...document.querySelectorAll('#certificate-select option')]"
                          ".some(o => o.value === '" + thumbprint + "')") == json(true);
        },
        30s));
    (void)evaluate("document.getElementById('certificate-select').value = '" + thumbprint +
                   "'; document.getElementById('connect').click(); true");
    json state;
    const bool signed_in = eventually(
        [&] {
          state = evaluate("fetch('/local/state').then(r => r.json())");
          return state.is_object() && state.value("signature", false);
        },
        30s);
    EXPECT_TRUE(signed_in) << state.dump();
    // The workstation's signer says hello under the new session.
    const bool signer = eventually([&] { return standin->signer_state().value("connected", false); },
                                   30s);
    EXPECT_TRUE(signer) << standin->signer_state().dump();
    return signed_in && signer;
  }

  [[nodiscard]] std::string gate_origin() const {
    const std::string trace = read_file(testing::trace_file(installation)).value_or("");
    static const std::regex start(R"(start 0\.9\.2\.0 gate (http://127\.0\.0\.1:\d+)\n)");
    std::smatch match;
    return std::regex_search(trace, match, start) ? match[1].str() : "";
  }
  [[nodiscard]] std::uint16_t devtools_port() const {
    return window::devtools_port(installation.webview()).value_or(0);
  }
  // The debugging socket of the window's page once it shows the demo application.
  [[nodiscard]] std::string page_socket() const {
    const std::string origin = gate_origin();
    if (origin.empty() || devtools_port() == 0) return "";
    for (const json& page : testing::devtools_pages(devtools_port(), origin + "/")) {
      if (page.value("title", "").find("Таврел") != std::string::npos)
        return page.value("webSocketDebuggerUrl", "");
    }
    return "";
  }
  json evaluate(const std::string& expression) const {
    return testing::devtools_evaluate(page_socket(), expression).value_or(json());
  }
  [[nodiscard]] std::expected<json, std::string> run_suite() const {
    return diagnostics::run_browser_suite(
        {.gate_origin = gate_origin(), .webview = installation.webview()});
  }

  testing::VirtualDisplay display;
  testing::Installation installation;
  std::unique_ptr<testing::Standin> standin;
  std::unique_ptr<BackgroundProgram> program;
};

std::vector<std::string> failed_checks(const json& checks) {
  std::vector<std::string> failed;
  for (const json& check : checks) {
    if (check.value("status", "") != "passed") failed.push_back(check.dump());
  }
  return failed;
}

std::vector<std::string> check_names(const json& checks) {
  std::vector<std::string> names;
  for (const json& check : checks) names.push_back(check.value("name", ""));
  return names;
}

TEST(BrowserSuiteWindowTest, EveryCheckPassesInTheSignedInWindowWithItsScreenshot) {
  SignedInWindow window;
  ASSERT_TRUE(window.start_and_sign_in());
  window.standin->clear_requests();

  const auto result = window.run_suite();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["version"], std::string(app::program_version()));
  EXPECT_EQ(check_names((*result)["checks"]), kAllChecks) << (*result)["checks"].dump(1);
  EXPECT_EQ(failed_checks((*result)["checks"]), std::vector<std::string>{});
  for (const json& check : (*result)["checks"]) EXPECT_EQ(check["detail"], "") << check;

  // The screenshot is a PNG of the page as the window shows it, at the window's size.
  ASSERT_EQ((*result)["screenshots"].size(), 1u);
  const json& screenshot = (*result)["screenshots"][0];
  EXPECT_EQ(screenshot["name"], "desktop-app.png");
  const std::string png = testing::decode_base64(screenshot["png_base64"].get<std::string>());
  const auto image = testing::read_png_grey(png);
  ASSERT_TRUE(image) << image.error();
  const json size = window.evaluate(
      "[Math.round(innerWidth * devicePixelRatio), Math.round(innerHeight * devicePixelRatio)]");
  ASSERT_TRUE(size.is_array()) << size;
  EXPECT_EQ(image->width, size[0].get<int>());
  EXPECT_EQ(image->height, size[1].get<int>());
  EXPECT_GT(image->width, 800);
  // Text on light panels: both dark and light pixels.
  const auto [darkest, lightest] = std::ranges::minmax(image->pixels);
  EXPECT_LT(darkest, 100);
  EXPECT_GT(lightest, 240);

  // The script's calls came through the gate with the session's credentials, for the selected
  // cabinet of the certificate's organisation.
  const std::string session_token = window.standin->tokens().back()["token"];
  for (const std::string path :
       {"/api/status", "/api/cabinets", "/api/watch", "/api/notifications", "/api/artifacts",
        "/api/operations", "/api/preferences"}) {
    const auto carried = window.standin->bearer_tokens("GET", path);
    EXPECT_TRUE(std::ranges::find(carried, session_token) != carried.end()) << path;
  }
  std::set<std::string> scoped;
  for (const json& request : window.standin->requests()) {
    const std::string target = request.value("target", "");
    if (target.find("?cabinet_id=") != std::string::npos) scoped.insert(target);
  }
  EXPECT_EQ(scoped, (std::set<std::string>{
                        "/api/watch?cabinet_id=101", "/api/notifications?cabinet_id=101",
                        "/api/artifacts?cabinet_id=101", "/api/operations?cabinet_id=101",
                        "/api/preferences?cabinet_id=101"}));
}

// The same suite as a remote diagnostic job: queued at the backend, taken by the program's
// diagnostics thread, answered under the job's id with every check passed and the screenshot.
TEST(BrowserSuiteWindowTest, ARemoteJobRunsTheSuiteInTheWindow) {
  SignedInWindow window;
  ASSERT_TRUE(window.start_and_sign_in());
  const std::string id = "0123456789abcdef0123456789abcdef";
  (void)window.standin->queue_desktop_job(
      json{{"type", "diagnostic"}, {"id", id}, {"kind", "own-app-e2e-v1"}}.dump());
  json results;
  ASSERT_TRUE(eventually(
      [&] { return !(results = window.standin->desktop_results()).empty(); }, 150s))
      << "no result posted";
  ASSERT_EQ(results.size(), 1u) << results.dump().substr(0, 500);
  const json& result = results[0];
  EXPECT_EQ(result["id"], id);
  EXPECT_EQ(check_names(result["checks"]), kAllChecks) << result["checks"].dump(1);
  EXPECT_EQ(failed_checks(result["checks"]), std::vector<std::string>{});
  ASSERT_EQ(result["screenshots"].size(), 1u);
  const auto image = testing::read_png_grey(
      testing::decode_base64(result["screenshots"][0]["png_base64"].get<std::string>()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_GT(image->width, 800);
}

TEST(BrowserSuiteWindowTest, PagesOfOtherOriginsAreNeverChosen) {
  SignedInWindow window;
  ASSERT_TRUE(window.start_and_sign_in());
  const std::uint16_t port = window.devtools_port();
  const std::string browser = testing::devtools_browser_socket(port);
  ASSERT_FALSE(browser.empty());

  // The demo application straight from the stand-in, and a blank page: newer targets than the
  // window's, listed before it.
  const std::string foreign = window.standin->origin() + "/";
  for (const std::string& url : {foreign, std::string("about:blank")}) {
    const auto created = testing::devtools_command(browser, "Target.createTarget", {{"url", url}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
  }
  json targets;
  ASSERT_TRUE(eventually(
      [&] {
        targets = testing::devtools_targets(port);
        const auto listed = [&](std::string_view prefix) {
          return std::ranges::find_if(targets, [&](const json& t) {
            return t.value("type", "") == "page" && t.value("url", "").starts_with(prefix) &&
                   t.value("title", "").find("Таврел") != std::string::npos;
          });
        };
        const auto other = listed(foreign);
        const auto own = listed(window.gate_origin() + "/");
        return other != targets.end() && own != targets.end() && own > other;
      },
      30s))
      << targets.dump(1);

  // The window's page is chosen: through the gate every check passes, which the other origin's
  // page, without the gate's credentials, could not.
  const auto result = window.run_suite();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(check_names((*result)["checks"]), kAllChecks);
  EXPECT_EQ(failed_checks((*result)["checks"]), std::vector<std::string>{});

  // With the window's page navigated away there is no page of the gate's origin, and the suite
  // fails instead of taking another.
  (void)testing::devtools_command(window.page_socket(), "Page.navigate", {{"url", foreign}});
  ASSERT_TRUE(eventually(
      [&] {
        return testing::devtools_pages(port, window.gate_origin() + "/").empty();
      },
      30s));
  const auto without_window = window.run_suite();
  EXPECT_FALSE(without_window) << without_window->dump();
}

}  // namespace
}  // namespace orvik
