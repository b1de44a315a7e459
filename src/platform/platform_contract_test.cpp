// What every implementation of the platform seam promises, whatever the operating system: each
// suite is typed over the implementations of one interface (this platform's, and the fake that
// stands in for it in other tests) and every one of them runs it. The rules of one platform's
// implementation alone are in that platform's folder (posix/platform_posix_test.cpp).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/user_data_protection.hpp"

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

// `make(folder, user)` gives the protection of `user` on one machine, keeping whatever it needs in
// `folder`.
struct SystemUserDataProtection {
  static std::unique_ptr<UserDataProtection> make(const fs::path& folder, const std::string& user) {
    const FakeEnvironment environment;
    orvik::testing::FakePaths paths;
    paths.local_data = folder / user;
    orvik::testing::FakeMachineSource machine;
    machine.installation = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    return UserDataProtection::system(environment, paths, machine);
  }
};
struct FakeUserDataProtectionMaker {
  static std::unique_ptr<UserDataProtection> make(const fs::path&, const std::string& user) {
    return std::make_unique<orvik::testing::FakeUserDataProtection>(user);
  }
};

template <typename Maker>
class UserDataProtectionContract : public ::testing::Test {};
using UserDataProtections = ::testing::Types<SystemUserDataProtection, FakeUserDataProtectionMaker>;
TYPED_TEST_SUITE(UserDataProtectionContract, UserDataProtections);

TYPED_TEST(UserDataProtectionContract, WhatIsProtectedComesBackWhole) {
  orvik::testing::TempDir dir;
  const auto protection = TypeParam::make(dir.path(), "ada");
  std::vector<std::uint8_t> megabyte(std::size_t{1} << 20);
  for (std::size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = static_cast<std::uint8_t>(i * 7);
  const struct {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string description;
  } cases[] = {
      {"nothing", {}, "orvik signer session"},
      {"one byte", {0}, "orvik scanner"},
      {"a megabyte", megabyte, "orvik scanner"},
      {"no description", {'k', 'e', 'y'}, ""},
  };
  for (const auto& c : cases) {
    const auto blob = protection->protect(c.data, c.description);
    ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error();
    const auto opened = protection->unprotect(*blob);
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
    EXPECT_TRUE(*opened == c.data) << c.name;
  }
}

TYPED_TEST(UserDataProtectionContract, AnotherUsersChangedOrCutBlobIsRefused) {
  orvik::testing::TempDir dir;
  const auto own = TypeParam::make(dir.path(), "ada");
  const auto other = TypeParam::make(dir.path(), "bob");
  const std::string secret = "session-7f3a9c";
  const auto blob =
      own->protect(std::vector<std::uint8_t>(secret.begin(), secret.end()), "orvik signer session");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  ASSERT_TRUE(other->protect(std::vector<std::uint8_t>{1}, "").has_value());

  struct Case {
    std::string name;
    const UserDataProtection* opener;
    std::vector<std::uint8_t> blob;
  };
  std::vector<Case> cases = {{"another user", other.get(), *blob},
                             {"one byte more", own.get(), *blob}};
  cases[1].blob.push_back(0);
  for (std::size_t at = 0; at < blob->size(); ++at) {
    Case changed{"byte " + std::to_string(at) + " changed", own.get(), *blob};
    changed.blob[at] ^= 0x01;
    cases.push_back(std::move(changed));
  }
  for (std::size_t size = 0; size < blob->size(); ++size) {
    cases.push_back({"cut to " + std::to_string(size) + " bytes", own.get(),
                     std::vector<std::uint8_t>(blob->begin(),
                                               blob->begin() + static_cast<std::ptrdiff_t>(size))});
  }
  for (const Case& c : cases) {
    const auto opened = c.opener->unprotect(c.blob);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_FALSE(opened.error().empty()) << c.name;
    EXPECT_EQ(opened.error().find(secret), std::string::npos) << c.name << ": " << opened.error();
  }
}

TEST(FakeUserDataProtectionTest, CountsProtectionsAndFailsThemOnRequest) {
  orvik::testing::FakeUserDataProtection protection("ada");
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(protection.protect(data, "orvik scanner").has_value());
  protection.fail_protect(true, "no protection today");
  const auto failed = protection.protect(data, "orvik scanner");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no protection today");
  protection.fail_protect(false);
  EXPECT_TRUE(protection.protect(data, "orvik scanner").has_value());
  EXPECT_EQ(protection.protect_calls(), 3u);
}

}  // namespace
}  // namespace orvik::platform
