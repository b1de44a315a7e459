// The workstation window in a real browser on a virtual display: it shows the demo application
// through the gate, a second start opens one more page in the running browser, and the program ends
// when its windows are gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/files.hpp"
#include "support/background_program.hpp"
#include "support/devtools.hpp"
#include "support/installation.hpp"
#include "support/real_browser.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/xvfb.hpp"
#include "window/watch.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProgram;
using testing::eventually;
using namespace std::chrono_literals;

const std::string kApiToken = "e2e-workstation-key-0123456789abcdef";

// A stand-in backend, a virtual display and the program started in E2E mode on them.
class WindowSession {
 public:
  // With a workstation key, or else with the test certificate store and a stand-in that checks
  // signatures against its CA.
  explicit WindowSession(bool with_api_token = true) {
    testing::StandinOptions options;
    if (!with_api_token) {
      options.signing_ca = testing::test_certs().signing_ca();
    }
    auto started = testing::Standin::start(options);
    if (!started) throw std::runtime_error(started.error());
    standin = std::move(*started);
    testing::use_real_browser(installation, display);
    if (with_api_token) {
      installation.environment["ASSISTANT_API_TOKEN"] = kApiToken;
    } else {
      installation.environment["ASSISTANT_CERT_STORE"] = testing::test_certs().store().string();
    }
  }
  ~WindowSession() {
    if (program) program->kill();
    testing::close_browser_processes(installation);
  }
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  void start_program() {
    program = std::make_unique<BackgroundProgram>(
        installation.program, std::vector<std::string>{"--e2e", standin->origin()},
        installation.environment, std::vector<std::string>{}, installation.dir / "output");
  }
  platform::ProcessResult start_again() const {
    return platform::Processes::system()
        .run({.program = installation.program,
              .arguments = {"--e2e", standin->origin()},
              .environment_overrides = installation.environment,
              .environment_removals = {"ASSISTANT_BROWSER", "ASSISTANT_DESKTOP_PROFILE"}})
        .value_or(platform::ProcessResult{});
  }

  [[nodiscard]] std::string gate_origin() const {
    const std::string trace = read_file(testing::trace_file(installation)).value_or("");
    // The latest run's gate.
    static const std::regex start(R"(start 0\.9\.2\.0 gate (http://127\.0\.0\.1:\d+)\n)");
    std::string origin;
    for (std::sregex_iterator it(trace.begin(), trace.end(), start), end; it != end; ++it)
      origin = (*it)[1].str();
    return origin;
  }
  // The debugging port once the browser has written it.
  [[nodiscard]] std::uint16_t devtools_port() const {
    std::optional<std::uint16_t> port;
    eventually([&] { return (port = window::devtools_port(installation.webview())).has_value(); },
               30s);
    return port.value_or(0);
  }
  // Waits until `count` pages of the gate have loaded the demo application.
  bool pages_loaded(std::size_t count) const {
    return eventually(
        [&] {
          const auto port = window::devtools_port(installation.webview());
          if (!port) return false;
          const json pages = testing::devtools_pages(*port, gate_origin() + "/");
          std::size_t loaded = 0;
          for (const json& page : pages) {
            if (page.value("title", "").find("Таврел") != std::string::npos) ++loaded;
          }
          return loaded == count && pages.size() == count;
        },
        60s);
  }

  testing::VirtualDisplay display;
  testing::Installation installation;
  std::unique_ptr<testing::Standin> standin;
  std::unique_ptr<BackgroundProgram> program;
};

TEST(WindowTest, ShowsTheDemoThroughTheGateAndEndsWhenTheBrowserCloses) {
  WindowSession session;
  session.start_program();
  ASSERT_TRUE(session.pages_loaded(1))
      << read_file(session.installation.dir / "output").value_or("");

  // The page and its polled endpoints come through the gate with the workstation's credentials.
  const std::vector<std::string> expected = {"/", "/app.js", "/api/status", "/api/cabinets"};
  json requests;
  const auto arrived = [&] {
    requests = session.standin->requests();
    return std::ranges::all_of(expected, [&](const std::string& target) {
      return std::ranges::any_of(requests, [&](const json& r) { return r["target"] == target; });
    });
  };
  EXPECT_TRUE(eventually(arrived, 30s)) << requests.dump(1);
  for (const json& request : requests) {
    std::string authorization;
    std::string user_agent;
    for (const json& header : request["headers"]) {
      if (header[0] == "Authorization") authorization = header[1];
      if (header[0] == "User-Agent") user_agent = header[1];
    }
    EXPECT_EQ(user_agent, "orvik-chat") << request["target"];
    if (request["target"] == "/api/oauth/providers") continue;  // sent without credentials
    EXPECT_EQ(authorization, "Bearer " + kApiToken) << request["target"];
  }

  const std::string browser = testing::devtools_browser_socket(session.devtools_port());
  ASSERT_FALSE(browser.empty());
  (void)testing::devtools_command(browser, "Browser.close");
  EXPECT_EQ(session.program->wait_for_exit(60s), 0);
}

TEST(WindowTest, SecondStartOpensAnotherPageAndTheProgramWaitsForBoth) {
  WindowSession session;
  session.start_program();
  ASSERT_TRUE(session.pages_loaded(1));

  const auto second = session.start_again();
  EXPECT_EQ(second.exit_code, 0) << second.standard_error;
  ASSERT_TRUE(session.pages_loaded(2));

  // One window closed: the other keeps the program alive.
  const std::uint16_t port = session.devtools_port();
  const json pages = testing::devtools_pages(port, session.gate_origin() + "/");
  ASSERT_EQ(pages.size(), 2u);
  (void)testing::devtools_command(pages[0]["webSocketDebuggerUrl"], "Page.close");
  ASSERT_TRUE(session.pages_loaded(1));
  EXPECT_EQ(session.program->wait_for_exit(5s), std::nullopt);

  (void)testing::devtools_command(testing::devtools_browser_socket(port), "Browser.close");
  EXPECT_EQ(session.program->wait_for_exit(60s), 0);
}

TEST(WindowTest, PageNavigatedToAnotherOriginCountsAsGone) {
  WindowSession session;
  session.start_program();
  ASSERT_TRUE(session.pages_loaded(1));
  const json pages = testing::devtools_pages(session.devtools_port(), session.gate_origin() + "/");
  ASSERT_EQ(pages.size(), 1u);
  (void)testing::devtools_command(pages[0]["webSocketDebuggerUrl"], "Page.navigate",
                                  {{"url", "about:blank"}});
  EXPECT_EQ(session.program->wait_for_exit(60s), 0);
  // The browser itself still runs: the debugging endpoint decided, not the process probe.
  EXPECT_FALSE(testing::devtools_targets(session.devtools_port()).empty());
}

// The operator connects with a certificate in the window; a restart resumes the session from the
// remembered certificate without the operator.
TEST(WindowTest, CertificateSignInFromTheWindowAndResumeAfterRestart) {
  WindowSession session(/*with_api_token=*/false);
  const testing::TestCertificate& chosen = testing::test_certs().get("ec-valid");
  session.start_program();
  ASSERT_TRUE(session.pages_loaded(1));
  const auto page = [&] {
    const json pages =
        testing::devtools_pages(session.devtools_port(), session.gate_origin() + "/");
    return pages.empty() ? std::string() : pages[0].value("webSocketDebuggerUrl", "");
  };
  const auto evaluate = [&](const std::string& expression) {
    return testing::devtools_evaluate(page(), expression).value_or(json());
  };

  // The window lists the store's certificates that can sign.
  json listed;
  EXPECT_TRUE(eventually(
      [&] {
        listed = evaluate(
            "[...document.querySelectorAll('#certificate-select option')].map(o => o.value)"
            ".filter(v => v)");
        return listed.is_array() && !listed.empty();
      },
      30s));
  std::set<std::string> expected_listed;
  for (const auto& certificate : testing::test_certs().all()) {
    if (certificate.validity == "valid" && certificate.has_private_key)
      expected_listed.insert(certificate.thumbprint);
  }
  EXPECT_EQ(listed.get<std::set<std::string>>(), expected_listed) << listed;

  // Connecting signs the challenge with the chosen certificate; the stand-in accepts it.
  (void)evaluate("document.getElementById('certificate-select').value = '" + chosen.thumbprint +
                 "'; document.getElementById('connect').click(); true");
  json state;
  const auto signed_in = [&] {
    state = evaluate("fetch('/local/state').then(r => r.json())");
    return state.is_object() && state.value("signature", false);
  };
  ASSERT_TRUE(eventually(signed_in, 30s)) << state.dump();
  EXPECT_EQ(state["thumbprint"], chosen.thumbprint);
  EXPECT_EQ(session.standin->sign_in_counts().logins, 1u);
  const json tokens = session.standin->tokens();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string session_token = tokens[0]["token"];
  EXPECT_EQ(tokens[0]["thumbprint"], chosen.thumbprint);

  // Proxied calls now carry the session token.
  session.standin->clear_requests();
  (void)evaluate("fetch('/api/status').then(r => r.status)");
  const auto carried = session.standin->bearer_tokens("GET", "/api/status");
  ASSERT_FALSE(carried.empty());
  EXPECT_EQ(carried.back(), session_token);

  // Restart: the remembered certificate signs in again before the window opens.
  (void)testing::devtools_command(testing::devtools_browser_socket(session.devtools_port()),
                                  "Browser.close");
  ASSERT_EQ(session.program->wait_for_exit(60s), 0);
  session.standin->clear_requests();
  session.start_program();
  ASSERT_TRUE(session.pages_loaded(1));
  EXPECT_EQ(session.standin->sign_in_counts().logins, 2u);
  ASSERT_TRUE(eventually(signed_in, 30s)) << state.dump();
  const std::string resumed_token = session.standin->tokens().back()["token"];
  EXPECT_NE(resumed_token, session_token);
  // The page's own polling reaches the backend with the resumed session's token.
  std::vector<std::string> after_restart;
  ASSERT_TRUE(eventually(
      [&] {
        after_restart = session.standin->bearer_tokens("GET", "/api/status");
        return !after_restart.empty();
      },
      30s));
  EXPECT_EQ(after_restart.front(), resumed_token);
}

// SIGTERM while the backend holds a call (a proxied request, a certificate sign-in) ends the
// program well and soon: the call is cut, the services stop, the exit code is 0.
TEST(WindowTest, TermSignalEndsTheProgramDuringABackendCall) {
  const struct {
    std::string_view name;
    bool with_api_token;
    std::string path;     // where the backend holds the call
    std::string request;  // what the page sends
  } cases[] = {
      {"proxied request", true, "/api/slow", "fetch('/api/slow'); true"},
      {"certificate sign-in", false, "/api/device/login/start",
       "fetch('/local/login', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
       "body: JSON.stringify({thumbprint: '" +
           testing::test_certs().get("ec-valid").thumbprint + "'})}); true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSession session(c.with_api_token);
    const std::string method = c.path == "/api/slow" ? "GET" : "POST";
    session.standin->script(
        {{"method", method}, {"path", c.path}, {"delay_ms", 120'000}, {"body", "{}"}});
    session.start_program();
    ASSERT_TRUE(session.pages_loaded(1));
    const json pages =
        testing::devtools_pages(session.devtools_port(), session.gate_origin() + "/");
    ASSERT_FALSE(pages.empty());
    (void)testing::devtools_evaluate(pages[0].value("webSocketDebuggerUrl", ""), c.request);
    const auto held = [&] {
      for (const json& record : session.standin->requests()) {
        if (record["method"] == method && record["target"] == c.path) return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually(held, 30s));

    session.program->terminate();
    EXPECT_EQ(session.program->wait_for_exit(5s), 0)
        << read_file(session.installation.dir / "output").value_or("");
  }
}

}  // namespace
}  // namespace orvik
