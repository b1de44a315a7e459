// What every implementation of the platform seam promises, whatever the operating system: each
// suite is typed over the implementations of one interface (this platform's, and the fake that
// stands in for it in other tests) and every one of them runs it. The rules of one platform's
// implementation alone are in that platform's folder (posix/platform_posix_test.cpp).

#include <gtest/gtest.h>

#include <memory>

#include "common/files.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::FakeEnvironment;
namespace fs = std::filesystem;

// Each implementation under test comes from a maker: `make()` gives the implementation as the
// rest of the program would see it, set up as a real machine would be.

struct SystemEnvironment {
  static const Environment& make() { return Environment::process(); }
};
struct FakeEnvironmentMaker {
  static const Environment& make() {
    static const FakeEnvironment environment{{"PATH", "/usr/bin:/bin"}};
    return environment;
  }
};

template <typename Maker>
class EnvironmentContract : public ::testing::Test {};
using Environments = ::testing::Types<SystemEnvironment, FakeEnvironmentMaker>;
TYPED_TEST_SUITE(EnvironmentContract, Environments);

TYPED_TEST(EnvironmentContract, SetVariablesReadAndUnsetOnesAreAbsent) {
  const Environment& environment = TypeParam::make();
  const auto path = environment.variable("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->empty());
  EXPECT_EQ(environment.variable("ORVIK_VARIABLE_THAT_IS_NEVER_SET"), std::nullopt);
}

struct SystemPaths {
  static const Paths& make() { return Paths::system(); }
};
struct FakePathsMaker {
  static const Paths& make() {
    static const auto paths = [] {
      auto fake = std::make_unique<orvik::testing::FakePaths>();
      fake->executable = Paths::system().executable_path();
      fake->current = fs::current_path();
      fake->local_data = fs::temp_directory_path();
      return fake;
    }();
    return *paths;
  }
};

template <typename Maker>
class PathsContract : public ::testing::Test {};
using PathsImplementations = ::testing::Types<SystemPaths, FakePathsMaker>;
TYPED_TEST_SUITE(PathsContract, PathsImplementations);

TYPED_TEST(PathsContract, ExecutableAndFoldersAreAbsolute) {
  const Paths& paths = TypeParam::make();
  const auto executable = paths.executable_path();
  ASSERT_TRUE(executable.has_value());
  EXPECT_TRUE(executable->is_absolute()) << *executable;
  EXPECT_TRUE(exists_as_regular_file(*executable)) << *executable;
  const auto current = paths.current_directory();
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->is_absolute()) << *current;
  const FakeEnvironment environment{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/xdg"}};
  if (const auto local = paths.local_app_data(environment)) {
    EXPECT_TRUE(local->is_absolute()) << *local;
  }
}

struct SystemMachineSource {
  static const MachineSource& make() { return MachineSource::system(); }
};
struct FakeMachineSourceMaker {
  static const MachineSource& make() {
    static const auto source = [] {
      auto fake = std::make_unique<orvik::testing::FakeMachineSource>();
      fake->installation = "installation-id";
      fake->computer = "WS-7";
      return fake;
    }();
    return *source;
  }
};

template <typename Maker>
class MachineSourceContract : public ::testing::Test {};
using MachineSources = ::testing::Types<SystemMachineSource, FakeMachineSourceMaker>;
TYPED_TEST_SUITE(MachineSourceContract, MachineSources);

TYPED_TEST(MachineSourceContract, ValuesAreStableAndNeverEmpty) {
  const MachineSource& source = TypeParam::make();
  const auto id = source.installation_id();
  EXPECT_EQ(id, source.installation_id());
  if (id) {
    EXPECT_FALSE(id->empty());
  }
  const FakeEnvironment environment{{"COMPUTERNAME", "WS-7"}};
  const auto name = source.computer_name(environment);
  EXPECT_EQ(name, source.computer_name(environment));
  if (name) {
    EXPECT_FALSE(name->empty());
  }
}

struct SystemBrowserDiscovery {
  static const BrowserDiscovery& make() { return BrowserDiscovery::system(); }
};
struct FakeBrowserDiscoveryMaker {
  static const BrowserDiscovery& make() {
    static const auto discovery = [] {
      auto fake = std::make_unique<orvik::testing::FakeBrowserDiscovery>();
      fake->browsers = {"/bin/sh"};
      return fake;
    }();
    return *discovery;
  }
};

template <typename Maker>
class BrowserDiscoveryContract : public ::testing::Test {};
using BrowserDiscoveries = ::testing::Types<SystemBrowserDiscovery, FakeBrowserDiscoveryMaker>;
TYPED_TEST_SUITE(BrowserDiscoveryContract, BrowserDiscoveries);

TYPED_TEST(BrowserDiscoveryContract, CandidatesExistAndAnUnusedProfileHasNoWindow) {
  const BrowserDiscovery& discovery = TypeParam::make();
  for (const auto& candidate : discovery.candidates(FakeEnvironment{})) {
    EXPECT_TRUE(exists_as_regular_file(candidate)) << candidate;
  }
  orvik::testing::TempDir profile;
  const auto windows = discovery.window_processes(profile.path());
  ASSERT_TRUE(windows.has_value()) << windows.error();
  EXPECT_TRUE(windows->empty());
}

}  // namespace
}  // namespace orvik::platform
