// The rules of the Linux implementation of the platform seam that no other platform shares: where
// the local data folder is, which file gives the machine id, which Chromium is listed, how a child
// process runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/files.hpp"
#include "common/text.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/scoped_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/trust_store.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::FakeEnvironment;
namespace fs = std::filesystem;

// The XDG rule, case by case: an absolute XDG_DATA_HOME wins; otherwise HOME/.local/share is used;
// with neither variable set there is no folder.
TEST(PlatformPosixTest, LocalDataFollowsXdg) {
  const struct {
    std::map<std::string, std::string> variables;
    std::optional<fs::path> expected;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data/xdg"}, {"HOME", "/home/u"}}, "/data/xdg"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment;
    // Only the variables listed in the case exist in the fake environment, so the last case has
    // none at all.
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    EXPECT_EQ(Paths::system().local_app_data(environment), c.expected)
        << c.variables.size() << " variables";
  }
}

// Uses the real system source, so the machine id is compared only when /etc/machine-id holds 32
// characters after trimming. A host without that file still runs the host-name checks.
TEST(PlatformPosixTest, MachineIdAndHostName) {
  const MachineSource& source = MachineSource::system();
  if (auto file = read_file("/etc/machine-id"); file && trim(*file).size() == 32) {
    EXPECT_EQ(source.installation_id(), std::string(trim(*file)));
  }
  // A non-empty COMPUTERNAME is returned as is, before any call to gethostname.
  EXPECT_EQ(source.computer_name(FakeEnvironment{{"COMPUTERNAME", "WS-7"}}), "WS-7");
  // An empty COMPUTERNAME counts as unset, so the answer comes from gethostname and must be a
  // non-empty name.
  const auto host = source.computer_name(FakeEnvironment{{"COMPUTERNAME", ""}});
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
}

TEST(PlatformPosixTest, TheChosenBrowserComesFirstAndOneChromiumIsListed) {
  const BrowserDiscovery& discovery = BrowserDiscovery::system();
  orvik::testing::TempDir dir;
  // The chosen browser must be an existing file; write returns the full path of the one created
  // here.
  const fs::path browser = dir.write("my-browser", "#!/bin/sh\n");

  // ASSISTANT_BROWSER naming that file puts it first, ahead of the browsers found without it.
  const auto chosen =
      discovery.candidates(FakeEnvironment{{"ASSISTANT_BROWSER", browser.string()}});
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen.front(), browser);
  const auto without = discovery.candidates(FakeEnvironment{});
  // The chosen browser adds exactly one entry to the usual list.
  EXPECT_EQ(without.size() + 1, chosen.size());
  // A bare name and a path to nothing are both ignored, leaving the list exactly as it is without
  // the variable.
  for (const char* ignored : {"my-browser", "/nonexistent/browser"}) {
    EXPECT_EQ(discovery.candidates(FakeEnvironment{{"ASSISTANT_BROWSER", ignored}}), without)
        << ignored;
  }
  // More than one entry whose file name is "chromium" fails the test.
  const bool both_chromiums = std::ranges::count_if(without, [](const fs::path& p) {
                                return p.filename() == "chromium";
                              }) > 1;
  EXPECT_FALSE(both_chromiums) << "the Chromium wrapper is listed beside the real binary";
}

TEST(PlatformPosixTest, ProcessesRunAndCapture) {
  const Processes& processes = Processes::system();
  orvik::testing::TempDir dir;
  // The script shows each launch rule at once. The override is seen as "set". The removed HOME
  // makes ${HOME-unset} print "unset". pwd shows the working directory. Writing to standard error
  // and exiting with 3 test capture and exit status.
  ProcessLaunch launch{
      .program = "sh",
      .arguments = {"-c", "echo out:$ORVIK_A:${HOME-unset}; pwd; echo err >&2; exit 3"},
      .environment_overrides = {{"ORVIK_A", "set"}},
      .environment_removals = {"HOME"},
      .working_directory = dir.path()};
  const auto result = processes.run(launch);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  // pwd is compared with the canonical form of the temporary folder rather than the path as given.
  EXPECT_EQ(result->standard_output, "out:set:unset\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(result->standard_error, "err\n");

  // A child that kills itself with signal 9 reports 128 + 9 = 137, not an error.
  const auto killed =
      processes.run(ProcessLaunch{.program = "sh", .arguments = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 128 + 9);

  // A program that cannot be started is an error, not a result with an exit code.
  EXPECT_FALSE(processes.run(ProcessLaunch{.program = "/nonexistent/program"}).has_value());
}

// OpenSSL's trust store, or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name at the
// time of the call (the test rig's certificate authority goes in this way).
TEST(PlatformPosixTest, TheTrustStoreIsOpenSslsOrTheOneTheVariablesName) {
  // Changes the process's real environment for this test; trust_store reads the variables at each
  // call.
  testing::ScopedEnvironment environment;
  environment.unset("SSL_CERT_FILE");
  environment.unset("SSL_CERT_DIR");
  // With both variables unset, the defaults must name a non-empty file and a non-empty folder.
  const auto defaults = trust_store();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->file.empty());
  EXPECT_FALSE(defaults->folder.empty());

  // Set variables are returned exactly as given, whether or not those paths exist.
  environment.set("SSL_CERT_FILE", "/tmp/rig/ca.pem");
  environment.set("SSL_CERT_DIR", "/tmp/rig/certs");
  const auto named = trust_store();
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->file, "/tmp/rig/ca.pem");
  EXPECT_EQ(named->folder, "/tmp/rig/certs");

  environment.set("SSL_CERT_FILE", "");  // empty counts as unset
  EXPECT_EQ(trust_store()->file, defaults->file);
}

}  // namespace
}  // namespace orvik::platform
