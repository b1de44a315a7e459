// What every implementation of the platform seam promises, checked against this platform's
// implementation (and, where a fake stands in for it in other tests, against the fake too).

#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::FakeEnvironment;
namespace fs = std::filesystem;

void check_environment_contract(const Environment& environment) {
  const auto path = environment.variable("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->empty());
  EXPECT_EQ(environment.variable("ORVIK_VARIABLE_THAT_IS_NEVER_SET"), std::nullopt);
}

TEST(PlatformContractTest, Environment) {
  check_environment_contract(Environment::process());
  check_environment_contract(FakeEnvironment{{"PATH", "/usr/bin"}});
}

TEST(PlatformContractTest, PathsExecutableAndLocalData) {
  const Paths& paths = Paths::system();
  const auto executable = paths.executable_path();
  ASSERT_TRUE(executable.has_value());
  EXPECT_TRUE(executable->is_absolute()) << *executable;
  EXPECT_TRUE(exists_as_regular_file(*executable)) << *executable;
  ASSERT_TRUE(paths.current_directory().has_value());
  EXPECT_TRUE(paths.current_directory()->is_absolute());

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
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    EXPECT_EQ(paths.local_app_data(environment), c.expected) << c.variables.size() << " variables";
  }
}

TEST(PlatformContractTest, MachineSourceIsStable) {
  const MachineSource& source = MachineSource::system();
  const auto id = source.installation_id();
  EXPECT_EQ(id, source.installation_id());
  if (id) {
    EXPECT_FALSE(id->empty());
  }
  if (auto file = read_file("/etc/machine-id"); file && !trim(*file).empty()) {
    EXPECT_EQ(id, std::string(trim(*file)));
  }

  EXPECT_EQ(source.computer_name(FakeEnvironment{{"COMPUTERNAME", "WS-7"}}), "WS-7");
  const auto host = source.computer_name(FakeEnvironment{{"COMPUTERNAME", ""}});
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
}

TEST(PlatformContractTest, BrowserCandidatesExistAndTheChosenOneComesFirst) {
  const BrowserDiscovery& discovery = BrowserDiscovery::system();
  orvik::testing::TempDir dir;
  const fs::path browser = dir.write("my-browser", "#!/bin/sh\n");

  const auto chosen =
      discovery.candidates(FakeEnvironment{{"ASSISTANT_BROWSER", browser.string()}});
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen.front(), browser);
  for (const auto& candidate : chosen) EXPECT_TRUE(exists_as_regular_file(candidate)) << candidate;

  const auto without = discovery.candidates(FakeEnvironment{});
  EXPECT_EQ(without.size() + 1, chosen.size());
  for (const char* ignored : {"my-browser", "/nonexistent/browser"}) {
    EXPECT_EQ(discovery.candidates(FakeEnvironment{{"ASSISTANT_BROWSER", ignored}}), without)
        << ignored;
  }
  const bool both_chromiums = std::ranges::count_if(without, [](const fs::path& p) {
                                return p.filename() == "chromium";
                              }) > 1;
  EXPECT_FALSE(both_chromiums) << "the Chromium wrapper is listed beside the real binary";
}

TEST(PlatformContractTest, ProcessesRunAndCapture) {
  const Processes& processes = Processes::system();
  orvik::testing::TempDir dir;
  ProcessLaunch launch{
      .program = "sh",
      .arguments = {"-c", "echo out:$ORVIK_A:${HOME-unset}; pwd; echo err >&2; exit 3"},
      .environment_overrides = {{"ORVIK_A", "set"}},
      .environment_removals = {"HOME"},
      .working_directory = dir.path()};
  const auto result = processes.run(launch);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->standard_output, "out:set:unset\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(result->standard_error, "err\n");

  const auto killed =
      processes.run(ProcessLaunch{.program = "sh", .arguments = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 128 + 9);

  EXPECT_FALSE(processes.run(ProcessLaunch{.program = "/nonexistent/program"}).has_value());
}

}  // namespace
}  // namespace orvik::platform
