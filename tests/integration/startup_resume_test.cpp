// Start-up resumes the remembered certificate session before the window opens: the real start-up
// sequence on a fake machine, in front of the stand-in backend with the test store.

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "common/files.hpp"
#include "config/directories.hpp"
#include "platform/file_lock.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "session/session_state.hpp"
#include "fakes/fake_platform.hpp"
#include "support/standin.hpp"
#include "fakes/temp_dir.hpp"
#include "support/signer_rig.hpp"
#include "support/test_certs.hpp"
#include "trace/trace.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::test_certs;

// A machine with the program installed, no window yet and the test store, whose browser opens one
// window that the program then sees close.
struct FakeWorkstation {
  // Runs the real app::run start-up sequence on a FakeWorkstation against a live Standin and the
  // test folder store. One test checks whether a remembered certificate leads to a login before
  // the window opens. The other reads captured trace lines to check that the window opens after
  // the signer's first hello, or after a delay when the hello fails. Each case builds a new
  // FakeWorkstation with its own temporary home. The Standin is shared across cases, so its counts
  // and scripts are reset in every iteration.
  testing::TempDir home;
  testing::FakeEnvironment environment;
  testing::FakePaths paths;
  testing::FakeMachineSource source;
  testing::FakeBrowserDiscovery browsers;
  testing::FakeUserOutput output;
  testing::FakeProcesses processes;

  FakeWorkstation() {
    // LOCALAPPDATA points at the temporary home, so the profile directory resolves inside it.
    environment.set("LOCALAPPDATA", home.path().string());
    paths.executable = home / "bin" / "orvik-assistant";
    source.installation = "machine-guid";
    browsers.browsers = {"/usr/bin/chromium"};
    browsers.script_probes({std::vector<int>{}, std::vector<int>{4242}});
  }

  [[nodiscard]] std::filesystem::path profile() const {
    return config::profile_directory(environment, paths);
  }

  // Runs the program against `origin` to its end.
  int run(const std::string& origin, const platform::CertificateStore& store) {
    // The store is passed by address and must outlive run(). The zero window watch interval is
    // handed to start-up as is.
    const app::StartupPlatform platform{.environment = environment,
                                        .paths = paths,
                                        .machine = source,
                                        .browsers = browsers,
                                        .output = output,
                                        .processes = processes,
                                        .file_locks = platform::FileLocks::system(),
                                        .window_watch_interval = std::chrono::milliseconds(0),
                                        .certificate_store = &store};
    const std::vector<std::string> arguments = {origin};
    return app::run(arguments, platform);
  }
};

TEST(StartupResumeTest, RememberedCertificateLogsInBeforeTheWindowOpens) {
  auto standin = testing::Standin::start({.signing_ca = test_certs().signing_ca()});
  ASSERT_TRUE(standin.has_value()) << standin.error();
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const std::string thumbprint = test_certs().get("gost512-valid").thumbprint;

  struct Case {
    std::string name;
    std::optional<std::string> api_token;
    std::string remembered;
    std::uint64_t logins;
  };
  // A remembered file of "thumbprint sandbox" gives one login in the sandbox contour. A configured
  // API token means no login, even though a thumbprint is remembered.
  const Case cases[] = {
      {"remembered with a contour", std::nullopt, thumbprint + " sandbox", 1},
      {"nothing remembered", std::nullopt, "", 0},
      {"configured API token", std::string(40, 'k'), thumbprint, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*standin)->reset_sign_in_counts();
    FakeWorkstation workstation;
    if (c.api_token) workstation.environment.set("ASSISTANT_API_TOKEN", *c.api_token);
    const auto profile = workstation.profile();
    if (!c.remembered.empty()) {
      std::filesystem::create_directories(profile);
      // The remembered file must be written before run(), because start-up reads it from the
      // profile.
      ASSERT_TRUE(write_file(profile / session::kRememberedFileName, c.remembered).has_value());
    }

    EXPECT_EQ(workstation.run((*standin)->origin(), *store), app::kExitSuccess);
    // front() runs only when the expectation fails, that is, when messages is not empty.
    EXPECT_TRUE(workstation.output.messages.empty()) << workstation.output.messages.front();
    // Each run starts exactly one browser process.
    EXPECT_EQ(workstation.processes.started().size(), 1U);

    const testing::SignInCounts counts = (*standin)->sign_in_counts();
    EXPECT_EQ(counts.logins, c.logins);
    if (c.logins == 0) continue;
    // The last token issued records which certificate logged in and in which contour.
    const json tokens = (*standin)->tokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back()["thumbprint"], thumbprint);
    EXPECT_EQ(tokens.back()["contour"], "sandbox");
  }
}

// The seconds of a trace line ("   12.345 [thread] message").
double seconds_of(const std::string& line) { return std::stod(line); }

// With a login, the window opens after the signer's first hello, or after 10 seconds when no hello
// succeeds.
TEST(StartupResumeTest, TheWindowWaitsForTheSignersFirstHello) {
  auto standin = testing::Standin::start({.signing_ca = test_certs().signing_ca()});
  ASSERT_TRUE(standin.has_value()) << standin.error();
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;

  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "hello refused" : "hello answered");
    (*standin)->clear_scripts();
    // For the refused case every hello gets 503, so "signer ready" never appears in the trace.
    if (refused) {
      (*standin)->script({{"method", "POST"}, {"path", "/api/signer/hello"}, {"status", 503}});
    }
    const auto trace = std::make_shared<testing::CapturedTrace>();
    // The trace sink is installed for this run only and removed right after it, before the lines
    // are examined.
    set_trace_sink(trace);
    FakeWorkstation workstation;
    const auto profile = workstation.profile();
    std::filesystem::create_directories(profile);
    ASSERT_TRUE(write_file(profile / session::kRememberedFileName, thumbprint).has_value());

    EXPECT_EQ(workstation.run((*standin)->origin(), *store), app::kExitSuccess);
    set_trace_sink(nullptr);

    const std::vector<std::string> lines = trace->lines();
    const auto find = [&lines](std::string_view text) {
      return std::ranges::find_if(
          lines, [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const auto hello = find("signer says hello");
    const auto ready = find("signer ready");
    const auto window = find("window opens");
    ASSERT_NE(hello, lines.end());
    ASSERT_NE(window, lines.end());
    if (!refused) {
      ASSERT_NE(ready, lines.end());
      // The order is compared by position in the trace, so "signer ready" must come before "window
      // opens".
      EXPECT_LT(ready - lines.begin(), window - lines.begin());
    } else {
      EXPECT_EQ(ready, lines.end());
      // The wait begins before the signer lists the certificates and says hello.
      EXPECT_GE(seconds_of(*window) - seconds_of(*hello), 8.0) << *hello << *window;
    }
  }
}

}  // namespace
}  // namespace orvik
