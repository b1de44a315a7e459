// What every implementation of the platform seam promises, whatever the operating system: each
// suite is typed over the implementations of one interface (this platform's, and the fake that
// stands in for it in other tests) and every one of them runs it. The rules of one platform's
// implementation alone are in that platform's folder (posix/platform_posix_test.cpp).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "fakes/fake_installed_software.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/installed_software.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/user_data_protection.hpp"

#if defined(_WIN32)
#include "platform/windows/wine.hpp"
#endif

namespace orvik::platform {
namespace {

using orvik::testing::FakeEnvironment;
namespace fs = std::filesystem;

// Each implementation under test comes from a maker: `make()` gives the implementation as the
// rest of the program would see it, set up as a real machine would be.

struct SystemEnvironment {
  // The process's own environment; the contract needs PATH set and non-empty in the test process.
  static const Environment& make() { return Environment::process(); }
};
struct FakeEnvironmentMaker {
  // A fake seeded with PATH alone, so the check for an unset name holds because nothing else is
  // there.
  static const Environment& make() {
    static const FakeEnvironment environment{{"PATH", "/usr/bin:/bin"}};
    return environment;
  }
};

// Typed fixture: every TYPED_TEST of this suite runs once for each Maker in Environments, with
// TypeParam naming that Maker.
template <typename Maker>
class EnvironmentContract : public ::testing::Test {};
using Environments = ::testing::Types<SystemEnvironment, FakeEnvironmentMaker>;
TYPED_TEST_SUITE(EnvironmentContract, Environments);

TYPED_TEST(EnvironmentContract, SetVariablesReadAndUnsetOnesAreAbsent) {
  const Environment& environment = TypeParam::make();
  const auto path = environment.variable("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->empty());
  // A name nothing sets: the answer must be nullopt, not an empty string.
  EXPECT_EQ(environment.variable("ORVIK_VARIABLE_THAT_IS_NEVER_SET"), std::nullopt);
}

struct SystemPaths {
  static const Paths& make() { return Paths::system(); }
};
struct FakePathsMaker {
  static const Paths& make() {
    // Built once on first use and kept for the whole run, so make() hands back the same object on
    // every call, as Paths::system() does.
    static const auto paths = [] {
      auto fake = std::make_unique<orvik::testing::FakePaths>();
      // The fake reuses the real executable and current directory, so the existence and
      // absoluteness checks below hold for it too.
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
  // The executable path must name an existing regular file, not only look absolute.
  EXPECT_TRUE(exists_as_regular_file(*executable)) << *executable;
  const auto current = paths.current_directory();
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->is_absolute()) << *current;
  // Absolute values are given here, so an implementation that builds on them still passes;
  // local_app_data may answer nullopt, and only an answer it gives must be absolute.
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
    // Fixed non-empty values, so the fake meets the never-empty rule that the test checks.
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
  // Two calls must agree; nullopt is allowed, but a value given is never empty.
  EXPECT_EQ(id, source.installation_id());
  if (id) {
    EXPECT_FALSE(id->empty());
  }
  // Only stability and non-emptiness are checked, not that the answer equals WS-7.
  const FakeEnvironment environment{{"COMPUTERNAME", "WS-7"}};
  const auto name = source.computer_name(environment);
  EXPECT_EQ(name, source.computer_name(environment));
  if (name) {
    EXPECT_FALSE(name->empty());
  }
}

struct SystemBrowserDiscovery {
  static const BrowserDiscovery& make() { return BrowserDiscovery::system(); }
  // The Windows probe asks Windows PowerShell, which every Windows has but Wine lacks.
  static bool probe_can_answer() {
#if defined(_WIN32)
    // The probe can run only when powershell.exe sits under SystemRoot's System32 folder.
    const auto root = Environment::process().variable("SystemRoot");
    return root && exists_as_regular_file(fs::path(*root) / "System32" / "WindowsPowerShell" /
                                          "v1.0" / "powershell.exe");
#else
    return true;
#endif
  }
};
struct FakeBrowserDiscoveryMaker {
  static const BrowserDiscovery& make() {
    static const auto discovery = [] {
      auto fake = std::make_unique<orvik::testing::FakeBrowserDiscovery>();
      // The fake's one candidate is this test's own executable, so the existence check below holds
      // for it.
      fake->browsers = {Paths::system().executable_path().value_or("")};
      return fake;
    }();
    return *discovery;
  }
  static bool probe_can_answer() { return true; }
};

template <typename Maker>
class BrowserDiscoveryContract : public ::testing::Test {};
using BrowserDiscoveries = ::testing::Types<SystemBrowserDiscovery, FakeBrowserDiscoveryMaker>;
TYPED_TEST_SUITE(BrowserDiscoveryContract, BrowserDiscoveries);

TYPED_TEST(BrowserDiscoveryContract, CandidatesExistAndAnUnusedProfileHasNoWindow) {
  const BrowserDiscovery& discovery = TypeParam::make();
  // With an empty environment, each candidate returned must be an existing regular file.
  for (const auto& candidate : discovery.candidates(FakeEnvironment{})) {
    EXPECT_TRUE(exists_as_regular_file(candidate)) << candidate;
  }
  if (!TypeParam::probe_can_answer()) GTEST_SKIP() << "the process query cannot run here";
  // A newly made temporary folder is named on no process's command line, so the query must succeed
  // and find no window process for it.
  orvik::testing::TempDir profile;
  const auto windows = discovery.window_processes(profile.path());
  ASSERT_TRUE(windows.has_value()) << windows.error();
  EXPECT_TRUE(windows->empty());
}

// `make(folder, user)` gives the protection of `user` on one machine, keeping whatever it needs in
// `folder`.
struct SystemUserDataProtection {
  // The real protection over a fake environment, fake paths and a fake machine source; each user's
  // local data folder is `folder`/user, so two users made with one `folder` get separate folders.
  static std::unique_ptr<UserDataProtection> make(const fs::path& folder, const std::string& user) {
    const FakeEnvironment environment;
    orvik::testing::FakePaths paths;
    paths.local_data = folder / user;
    orvik::testing::FakeMachineSource machine;
    // One fixed installation id for every user made here, so users differ only by their folders.
    machine.installation = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    return UserDataProtection::system(environment, paths, machine);
  }
  // DPAPI (Windows) reads its blob by the lengths inside it and ignores what follows, which
  // changes nothing it gives back; the blob must stay DPAPI's own, so nothing can be added to
  // notice it.
#if defined(_WIN32)
  static constexpr bool kRefusesAppendedBytes = false;
  // Wine's DPAPI seals with one key of its own and reads no key id from the blob.
  static bool checks_every_byte() { return !windows::runs_under_wine(); }
#else
  // Here a blob with bytes appended must be refused, and a change to any byte is noticed.
  static constexpr bool kRefusesAppendedBytes = true;
  static bool checks_every_byte() { return true; }
#endif
};
struct FakeUserDataProtectionMaker {
  // The folder is ignored; the fake tells users apart by name alone.
  static std::unique_ptr<UserDataProtection> make(const fs::path&, const std::string& user) {
    return std::make_unique<orvik::testing::FakeUserDataProtection>(user);
  }
  static constexpr bool kRefusesAppendedBytes = true;
  static bool checks_every_byte() { return true; }
};

template <typename Maker>
class UserDataProtectionContract : public ::testing::Test {};
using UserDataProtections = ::testing::Types<SystemUserDataProtection, FakeUserDataProtectionMaker>;
TYPED_TEST_SUITE(UserDataProtectionContract, UserDataProtections);

TYPED_TEST(UserDataProtectionContract, WhatIsProtectedComesBackWhole) {
  orvik::testing::TempDir dir;
  const auto protection = TypeParam::make(dir.path(), "ada");
  std::vector<std::uint8_t> megabyte(std::size_t{1} << 20);
  // A patterned megabyte: i * 7 kept to its low byte, so for i = 37 the value 259 is stored as 3.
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
    // Each case must round-trip: protect succeeds and unprotect gives back exactly the bytes put
    // in.
    const auto blob = protection->protect(c.data, c.description);
    ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error();
    const auto opened = protection->unprotect(*blob);
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
    EXPECT_TRUE(*opened == c.data) << c.name;
  }
}

// Windows binds DPAPI to the logged-on user, so a test process has one user only: there the second
// user is the fake's alone.
#if defined(_WIN32)
using TwoUserProtections = ::testing::Types<FakeUserDataProtectionMaker>;
#else
using TwoUserProtections = ::testing::Types<SystemUserDataProtection, FakeUserDataProtectionMaker>;
#endif

template <typename Maker>
class TwoUserDataProtectionContract : public ::testing::Test {};
TYPED_TEST_SUITE(TwoUserDataProtectionContract, TwoUserProtections);

TYPED_TEST(TwoUserDataProtectionContract, AnotherUsersBlobIsRefused) {
  orvik::testing::TempDir dir;
  // Two protections on one machine, for ada and for bob, sharing one folder.
  const auto own = TypeParam::make(dir.path(), "ada");
  const auto other = TypeParam::make(dir.path(), "bob");
  const std::string secret = "session-7f3a9c";
  const auto blob =
      own->protect(std::vector<std::uint8_t>(secret.begin(), secret.end()), "orvik signer session");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // Bob protects something first, so his refusal below is not only that his protection was never
  // used.
  ASSERT_TRUE(other->protect(std::vector<std::uint8_t>{1}, "").has_value());
  const auto opened = other->unprotect(*blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
  // The error text must never carry the secret it refused to give back.
  EXPECT_EQ(opened.error().find(secret), std::string::npos) << opened.error();
}

TYPED_TEST(UserDataProtectionContract, AChangedOrCutBlobIsRefused) {
  // Skipped where a changed byte may go unnoticed (under Wine).
  if (!TypeParam::checks_every_byte()) GTEST_SKIP() << "this protection is a stand-in here";
  orvik::testing::TempDir dir;
  const auto own = TypeParam::make(dir.path(), "ada");
  const std::string secret = "session-7f3a9c";
  const auto blob =
      own->protect(std::vector<std::uint8_t>(secret.begin(), secret.end()), "orvik signer session");
  ASSERT_TRUE(blob.has_value()) << blob.error();

  struct Case {
    std::string name;
    std::vector<std::uint8_t> blob;
  };
  std::vector<Case> cases;
  // An appended byte is a case only where the implementation reads no further than the blob's own
  // lengths.
  if (TypeParam::kRefusesAppendedBytes) {
    cases.push_back({"one byte more", *blob});
    cases.back().blob.push_back(0);
  }
  // One case per byte with its lowest bit flipped: a 40-byte blob gives 40 cases.
  for (std::size_t at = 0; at < blob->size(); ++at) {
    Case changed{"byte " + std::to_string(at) + " changed", *blob};
    changed.blob[at] ^= 0x01;
    cases.push_back(std::move(changed));
  }
  // Every proper prefix from empty up to one byte short: a 40-byte blob gives another 40 cases.
  for (std::size_t size = 0; size < blob->size(); ++size) {
    cases.push_back({"cut to " + std::to_string(size) + " bytes",
                     std::vector<std::uint8_t>(blob->begin(),
                                               blob->begin() + static_cast<std::ptrdiff_t>(size))});
  }
  for (const Case& c : cases) {
    const auto opened = own->unprotect(c.blob);
    // Every changed, cut or lengthened blob is refused with a non-empty error that holds no part
    // of the secret.
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_FALSE(opened.error().empty()) << c.name;
    EXPECT_EQ(opened.error().find(secret), std::string::npos) << c.name << ": " << opened.error();
  }
}

// The exclusive lock belongs to the open file, not to the process: a second open of the same file
// is refused even in the process that holds the lock, until the holder lets go.
TEST(FileLocksContract, OneHolderAtATimeUntilItLetsGo) {
  orvik::testing::TempDir dir;
  const fs::path file = dir.path() / "instance.lock";
  const FileLocks& locks = FileLocks::system();
  auto first = locks.try_lock_exclusively(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->lock);
  // A second open in the same process succeeds as a call but holds no lock: a lock held elsewhere
  // is a null lock, not an error.
  auto second = locks.try_lock_exclusively(file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->lock);
  // Releasing the first holder's lock frees the file for the next open.
  first->lock.reset();
  auto third = locks.try_lock_exclusively(file);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(third->lock);
  // A file that cannot be opened (its folder is missing) is an error, unlike a file that is merely
  // held.
  const auto unopenable = locks.try_lock_exclusively(dir.path() / "missing" / "instance.lock");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().empty());
}

TEST(PrivateFilesContract, FoldersReplacementsAndAppends) {
  orvik::testing::TempDir dir;
  const fs::path folder = dir.path() / "profile" / "scanner";
  ASSERT_TRUE(create_private_directories(folder).has_value());
  // Making existing private folders again must succeed, not fail as already there.
  ASSERT_TRUE(create_private_directories(folder).has_value());  // there already: no error
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path file = folder / "scanner-settings.json";
  ASSERT_TRUE(replace_private_file(file, "{\"a\": 1}").has_value());
  // Replacing a file that exists overwrites it whole; the read below sees only the second text.
  ASSERT_TRUE(replace_private_file(file, "{}").has_value());
  EXPECT_EQ(read_file(file).value_or(""), "{}");
  ASSERT_TRUE(append_to_file(folder / "trace.log", "one\n"));
  // Appends add to the end: two appends give both lines in order.
  ASSERT_TRUE(append_to_file(folder / "trace.log", "two\n"));
  EXPECT_EQ(read_file(folder / "trace.log").value_or(""), "one\ntwo\n");
  std::size_t entries = 0;  // nothing of the replacements is left behind
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // Only the settings file and trace.log are left; no temporary from a replacement may remain.
  EXPECT_EQ(entries, 2u);
  // The parent made along the way is private too, as are the files written.
  for (const fs::path& made : {folder, folder.parent_path(), file, folder / "trace.log"}) {
    EXPECT_EQ(is_private(made), true) << made;
  }
  // A path that names nothing cannot be judged private and is an error, not false.
  EXPECT_FALSE(is_private(dir.path() / "missing").has_value());

  const fs::path plain = dir.write("plain", "x");
  // A regular file cannot be the parent of new folders; each of these calls fails.
  EXPECT_FALSE(create_private_directories(plain / "sub").has_value());
  EXPECT_FALSE(replace_private_file(dir.path() / "missing" / "f", "x").has_value());
  EXPECT_FALSE(append_to_file(dir.path() / "missing" / "f", "x"));
}

// A file keeps its identity when it is renamed, another file under its old name has another one,
// and a name that names nothing has none.
TEST(PrivateFilesContract, FileIdentityFollowsTheFileNotTheName) {
  orvik::testing::TempDir dir;
  const fs::path first = dir.write("scanner.sqlite", "a");
  const fs::path other = dir.write("other", "b");
  const auto before = file_identity(first);
  ASSERT_TRUE(before.has_value()) << before.error();
  // Asking twice about the same file gives the same identity.
  EXPECT_EQ(file_identity(first), before) << "a second look at the same file";
  EXPECT_NE(file_identity(other), before);

  const fs::path moved = dir.path() / "moved.sqlite";
  fs::rename(first, moved);
  // After a rename the identity goes with the file to its new name.
  EXPECT_EQ(file_identity(moved), before);
  const auto gone = file_identity(first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().empty());

  // Appending under the old name makes a new file there, whose identity must differ from the moved
  // one's.
  ASSERT_TRUE(append_to_file(first, "c"));
  const auto replaced = file_identity(first);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_NE(*replaced, *before) << "a new file under the old name";
}

struct SystemInstalledSoftware {
  static const InstalledSoftware& make() { return InstalledSoftware::system(); }
};
struct FakeInstalledSoftwareMaker {
  static const InstalledSoftware& make() {
    static const orvik::testing::FakeInstalledSoftware software;
    return software;
  }
};

template <typename Maker>
class InstalledSoftwareContract : public ::testing::Test {};
using InstalledSoftwares = ::testing::Types<SystemInstalledSoftware, FakeInstalledSoftwareMaker>;
TYPED_TEST_SUITE(InstalledSoftwareContract, InstalledSoftwares);

// Each list is read or says why not; what is read has names, and reading again gives the same.
TYPED_TEST(InstalledSoftwareContract, ListsAreReadWithNamesOrExplained) {
  const InstalledSoftware& software = TypeParam::make();
  // The platform name is one of these two; other values fail.
  EXPECT_TRUE(software.platform_name() == "Linux" || software.platform_name() == "Windows")
      << software.platform_name();
  const ProgramList programs = software.programs();
  for (const InstalledProgram& program : programs.programs) EXPECT_FALSE(program.name.empty());
  // Reading the program list twice must give equal lists, compared whole.
  EXPECT_EQ(software.programs(), programs);
  const auto services = software.services();
  // Services are either a list whose entries have a name, state and start mode, or an error that
  // says why.
  if (services) {
    for (const InstalledService& service : *services) {
      EXPECT_FALSE(service.name.empty());
      EXPECT_FALSE(service.state.empty()) << service.name;
      EXPECT_FALSE(service.start_mode.empty()) << service.name;
    }
  } else {
    EXPECT_FALSE(services.error().empty());
  }
}

TEST(FakeUserDataProtectionTest, CountsProtectionsAndFailsThemOnRequest) {
  orvik::testing::FakeUserDataProtection protection("ada");
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(protection.protect(data, "orvik scanner").has_value());
  // Failure is switched on with the message to report and switched off again below.
  protection.fail_protect(true, "no protection today");
  const auto failed = protection.protect(data, "orvik scanner");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no protection today");
  protection.fail_protect(false);
  EXPECT_TRUE(protection.protect(data, "orvik scanner").has_value());
  // All three calls are counted, the failed one included.
  EXPECT_EQ(protection.protect_calls(), 3u);
}

}  // namespace
}  // namespace orvik::platform
