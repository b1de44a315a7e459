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
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::test_certs;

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
  const Case cases[] = {
      {"remembered with a contour", std::nullopt, thumbprint + " sandbox", 1},
      {"nothing remembered", std::nullopt, "", 0},
      {"configured API token", std::string(40, 'k'), thumbprint, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*standin)->reset_sign_in_counts();
    testing::TempDir home;
    testing::FakeEnvironment environment;
    testing::FakePaths paths;
    testing::FakeMachineSource source;
    testing::FakeBrowserDiscovery browsers;
    testing::FakeUserOutput output;
    testing::FakeProcesses processes;
    environment.set("LOCALAPPDATA", home.path().string());
    if (c.api_token) environment.set("ASSISTANT_API_TOKEN", *c.api_token);
    paths.executable = home / "bin" / "orvik-assistant";
    source.installation = "machine-guid";
    browsers.browsers = {"/usr/bin/chromium"};
    browsers.script_probes({std::vector<int>{}, std::vector<int>{4242}});
    const auto profile = config::profile_directory(environment, paths);
    if (!c.remembered.empty()) {
      std::filesystem::create_directories(profile);
      ASSERT_TRUE(write_file(profile / session::kRememberedFileName, c.remembered).has_value());
    }

    const app::StartupPlatform platform{.environment = environment,
                                        .paths = paths,
                                        .machine = source,
                                        .browsers = browsers,
                                        .output = output,
                                        .processes = processes,
                                        .file_locks = platform::FileLocks::system(),
                                        .window_watch_interval = std::chrono::milliseconds(0),
                                        .certificate_store = store.get()};
    const std::vector<std::string> arguments = {(*standin)->origin()};
    EXPECT_EQ(app::run(arguments, platform), app::kExitSuccess);
    EXPECT_TRUE(output.messages.empty()) << output.messages.front();
    EXPECT_EQ(processes.started().size(), 1U);

    const testing::SignInCounts counts = (*standin)->sign_in_counts();
    EXPECT_EQ(counts.logins, c.logins);
    if (c.logins == 0) continue;
    const json tokens = (*standin)->tokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back()["thumbprint"], thumbprint);
    EXPECT_EQ(tokens.back()["contour"], "sandbox");
  }
}

}  // namespace
}  // namespace orvik
