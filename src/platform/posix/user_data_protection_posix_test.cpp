// The Linux user data protection: a blob opens only with the same key file, machine id and user id,
// whole and unchanged; the key file is the user's alone, made once, and refused when unsafe.

#include "platform/posix/user_data_protection_posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/posix/open_umask.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/thread.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using orvik::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Two distinct ids stand for two machines.
constexpr std::string_view kMachine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr std::string_view kOtherMachine = "8f0c2b7e8d3a4c1f9e6b2a7d4c8e1f03";
constexpr std::string_view kUser = "1000";
constexpr std::string_view kSecret = "session-7f3a9c";
constexpr std::string_view kDescription = "orvik signer session";
constexpr std::string_view kChanged =
    "the protected data was changed, or it was sealed for another user of this key";
constexpr std::string_view kSealedElsewhere =
    "the protected data was sealed on another machine: its machine id differs from this one's";
constexpr std::string_view kSealedUnderAnotherKey =
    "the protected data was sealed under another protection key: the key file was made anew "
    "or comes from another profile";
constexpr std::string_view kSealedUnderAnotherKeyElsewhere =
    "the protected data was sealed under another protection key and machine id (or by a version "
    "that did not mark them)";
// Mirrors the implementation's offset: the version byte follows the 4 magic bytes.
constexpr std::size_t kVersionAt = 4;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What unprotect gave, as text to compare: the data, or the error marked as one.
std::string outcome(const std::expected<Bytes, std::string>& opened) {
  // The "error: " prefix keeps a failure from ever equalling an expected plaintext.
  return opened ? text_of(*opened) : "error: " + opened.error();
}

std::unique_ptr<UserDataProtection> protection(const fs::path& key_file,
                                               std::string_view machine = kMachine,
                                               std::string_view user = kUser) {
  return make_user_data_protection(key_file, std::string(machine), std::string(user));
}

std::string mode_of(const fs::path& path) {
  // symlink_status reads a link's own mode. The mask keeps the permission bits, and "{:o}" prints
  // them without a leading zero, for example "600".
  return fmt::format(
      "{:o}", static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask));
}

// A regular file's content (a named pipe is never opened); nullopt for anything else.
std::optional<std::string> regular_content(const fs::path& path) {
  // is_regular_file is false for a FIFO, so a FIFO is never opened, since opening one to read
  // could block.
  if (!fs::is_regular_file(fs::symlink_status(path))) return std::nullopt;
  return read_file(path).value_or("(unreadable)");
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(PosixUserDataProtectionTest, ABlobOpensOnlyWholeAndForTheSameKeyMachineAndUser) {
  TempDir dir;
  const fs::path key = dir / "protect.key";
  const auto own = protection(key);
  const auto blob = own->protect(bytes_of(kSecret), kDescription);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // A separate folder gives a second, distinct master key, which protect makes here.
  const auto other_key = protection(dir / "other" / "protect.key");
  ASSERT_TRUE(other_key->protect(bytes_of("x"), "").has_value()) << "makes the other key";

  struct Case {
    std::string name;
    const UserDataProtection* opener;
    Bytes blob;
    std::optional<std::string_view> error;  // the exact message, when one is promised
  };
  const auto other_user = protection(key, kMachine, "1001");
  const auto other_machine = protection(key, kOtherMachine, kUser);
  const auto other_key_elsewhere = protection(dir / "other" / "protect.key", kOtherMachine, kUser);
  // Each says why it does not open, as far as the blob's marks of its key and machine tell.
  std::vector<Case> cases = {
      {"another user id", other_user.get(), *blob, kChanged},
      {"another machine id", other_machine.get(), *blob, kSealedElsewhere},
      {"another master key", other_key.get(), *blob, kSealedUnderAnotherKey},
      {"another master key and machine id", other_key_elsewhere.get(), *blob,
       kSealedUnderAnotherKeyElsewhere},
      {"one byte more", own.get(), *blob, kChanged},
      {"version 2", own.get(), *blob, "the protected data has an unknown version 2"},
      {"version 0", own.get(), *blob, "the protected data has an unknown version 0"},
      {"not a protected blob", own.get(), bytes_of("plain text, not protected"),
       "the data is not protected user data"},
  };
  // Indices 4, 5 and 6 follow the order of the list above, so reordering the list breaks them.
  cases[4].blob.push_back(0);
  cases[5].blob[kVersionAt] = 2;
  cases[6].blob[kVersionAt] = 0;
  // Flips the lowest and highest bit of every byte; with an 85-byte blob that is 170 cases. No
  // exact message is checked, since it depends on the field hit.
  for (std::size_t at = 0; at < blob->size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      Case changed{fmt::format("byte {} xor {:#x}", at, flip), own.get(), *blob, std::nullopt};
      changed.blob[at] ^= flip;
      cases.push_back(std::move(changed));
    }
  }
  // Covers every proper prefix, from 0 to one byte short of the whole blob.
  for (std::size_t size = 0; size < blob->size(); ++size) {
    cases.push_back({fmt::format("cut to {} bytes", size), own.get(),
                     Bytes(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(size)),
                     std::nullopt});
  }
  for (const Case& c : cases) {
    const auto opened = c.opener->unprotect(c.blob);
    ASSERT_FALSE(opened.has_value()) << c.name << " opened as " << text_of(*opened);
    // No error text may contain the secret.
    EXPECT_EQ(opened.error().find(kSecret), std::string::npos) << c.name << ": " << opened.error();
    if (c.error) {
      EXPECT_EQ(opened.error(), *c.error) << c.name;
    }
  }
  // After all the failed opens, the untouched blob still opens, so they changed nothing.
  const auto opened = own->unprotect(*blob);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(text_of(*opened), kSecret);
}

TEST(PosixUserDataProtectionTest, TheKeyIsMadeForTheUserAloneOnTheFirstProtectAndThenKept) {
  TempDir dir;
  const testing::OpenUmask umask;
  const fs::path folder = dir / "data" / "orvik";
  const fs::path key = folder / "protect.key";
  const auto first = protection(key);

  // This is cut short before the key is read, so nothing on disk is made.
  const auto before = first->unprotect(bytes_of("OUDP"));
  ASSERT_FALSE(before.has_value());
  EXPECT_FALSE(fs::exists(dir / "data")) << "unprotect never makes a key";
  const auto elsewhere = protection(dir / "elsewhere" / "protect.key")->protect(bytes_of("x"), "");
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  // A well-formed blob reaches the key read, which reports the key missing and still makes
  // nothing.
  const auto without_key = first->unprotect(*elsewhere);
  ASSERT_FALSE(without_key.has_value());
  EXPECT_EQ(without_key.error(), "the protection key " + key.string() + " is missing");
  EXPECT_FALSE(fs::exists(dir / "data"));

  const auto one = first->protect(bytes_of(kSecret), kDescription);
  ASSERT_TRUE(one.has_value()) << one.error();
  // Both levels of the made folder are private, whatever the umask.
  EXPECT_EQ(mode_of(dir / "data"), "700");
  EXPECT_EQ(mode_of(folder), "700");
  EXPECT_EQ(mode_of(key), "600");
  EXPECT_EQ(fs::file_size(key), 32u);
  // The temporary file made beside the key is gone.
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"protect.key"}) << "nothing else is left";
  const auto master = read_file(key);
  ASSERT_TRUE(master.has_value()) << master.error();

  const auto two = first->protect(bytes_of("scanner key"), "orvik scanner");
  ASSERT_TRUE(two.has_value()) << two.error();
  // The second protect reads the existing key instead of making a new one.
  EXPECT_EQ(read_file(key), master) << "the second protect keeps the key";
  const auto later = protection(key);
  EXPECT_EQ(outcome(later->unprotect(*one)), std::string(kSecret));
  EXPECT_EQ(outcome(later->unprotect(*two)), "scanner key");
  // Different data, salt and nonce make the two blobs differ.
  EXPECT_NE(*one, *two);
}

// Each case spoils the key file after a blob was made with it; neither protect nor unprotect may
// use it then, and protect leaves it as it is instead of making another.
TEST(PosixUserDataProtectionTest, AnUnsafeKeyFileIsRefusedAndLeftAlone) {
  // Only root can chown a file to another user, so that case is added only then.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const fs::path& key, const std::string& master)> spoil;
  };
  // Another content in a file that is otherwise as the key was.
  const auto rewrite = [](const fs::path& key, const std::string& content) {
    // The mode stays 600, so only the size differs from a good key.
    ASSERT_TRUE(write_file(key, content).has_value());
    ASSERT_EQ(mode_of(key), "600");
  };
  std::vector<Case> cases = {
      {"mode 644",
       [](const fs::path& key, const std::string&) { fs::permissions(key, fs::perms(0644)); }},
      {"mode 640",
       [](const fs::path& key, const std::string&) { fs::permissions(key, fs::perms(0640)); }},
      {"mode 602",
       [](const fs::path& key, const std::string&) { fs::permissions(key, fs::perms(0602)); }},
      {"a symbolic link to a good key",
       [](const fs::path& key, const std::string&) {
         // The link points to a file holding the right key, and it is still refused.
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       }},
      {"31 bytes",
       [&](const fs::path& key, const std::string& master) { rewrite(key, master.substr(1)); }},
      {"33 bytes",
       [&](const fs::path& key, const std::string& master) { rewrite(key, master + "x"); }},
      {"empty", [&](const fs::path& key, const std::string&) { rewrite(key, ""); }},
      {"a folder",
       [](const fs::path& key, const std::string&) {
         fs::remove(key);
         fs::create_directory(key);
       }},
      {"a named pipe",
       [](const fs::path& key, const std::string&) {
         fs::remove(key);
         // Opened with blocking, this FIFO would make the key read wait.
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       }},
  };
  if (root) {
    cases.push_back({"owned by another user", [](const fs::path& key, const std::string&) {
                       // Hands the key to uid and gid 65534.
                       ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path key = dir / "protect.key";
    const auto own = protection(key);
    const auto blob = own->protect(bytes_of(kSecret), kDescription);
    ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error();
    const auto master = read_file(key);
    ASSERT_TRUE(master.has_value()) << master.error();
    // The state after spoiling is recorded, and it must be unchanged after both calls.
    c.spoil(key, *master);
    const auto kind = fs::symlink_status(key).type();
    const std::string mode = mode_of(key);
    const auto content = regular_content(key);

    const auto opened = own->unprotect(*blob);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_NE(opened.error().find("refused"), std::string::npos)
        << c.name << ": " << opened.error();
    // For example, "mode 640" expects "permissions 0640" in the message.
    if (c.name.starts_with("mode ")) {
      EXPECT_NE(opened.error().find("permissions 0" + c.name.substr(5)), std::string::npos)
          << c.name << ": " << opened.error();
    }
    // protect also refuses, because the failure is not "missing", and it makes no new key.
    const auto sealed = own->protect(bytes_of(kSecret), kDescription);
    ASSERT_FALSE(sealed.has_value()) << c.name;
    EXPECT_NE(sealed.error().find("refused"), std::string::npos)
        << c.name << ": " << sealed.error();
    EXPECT_EQ(fs::symlink_status(key).type(), kind) << c.name;
    EXPECT_EQ(mode_of(key), mode) << c.name;
    EXPECT_EQ(regular_content(key), content) << c.name;
  }
}

// The operator's messages about protected data name no Windows user here.
TEST(PosixUserDataProtectionTest, MessagesNameTheUserWithoutWindows) {
  EXPECT_EQ(UserDataProtection::this_user_words(), "этому пользователю");
}

TEST(PosixUserDataProtectionTest, TheSystemProtectionKeepsItsKeyBesideTheProfileForTheEffectiveUser) {
  TempDir dir;
  const testing::FakeEnvironment environment;
  testing::FakePaths paths;
  // The key's base comes from here while LOCALAPPDATA is unset.
  paths.local_data = dir.path();
  testing::FakeMachineSource machine;
  machine.installation = std::string(kMachine);

  const auto system = UserDataProtection::system(environment, paths, machine);
  const auto blob = system->protect(bytes_of(kSecret), kDescription);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "orvik" / "protect.key"));
  const auto same =
      protection(dir / "orvik" / "protect.key", kMachine, std::to_string(::geteuid()));
  EXPECT_EQ(outcome(same->unprotect(*blob)), std::string(kSecret));

  // LOCALAPPDATA, when set, is the base, as it is for the profile folder.
  TempDir local;
  // When set, LOCALAPPDATA takes the place of paths.local_data.
  const testing::FakeEnvironment with_local{{"LOCALAPPDATA", local.path().string()}};
  ASSERT_TRUE(UserDataProtection::system(with_local, paths, machine)
                  ->protect(bytes_of(kSecret), kDescription)
                  .has_value());
  EXPECT_TRUE(fs::is_regular_file(local / "orvik" / "protect.key"));

  testing::FakePaths no_folder;
  testing::FakeMachineSource no_id;
  const struct {
    std::string_view name;
    const Paths& paths;
    const MachineSource& machine;
  } unusable[] = {
      {"no local app data folder", no_folder, machine},
      {"no machine id", paths, no_id},
  };
  for (const auto& c : unusable) {
    const auto broken = UserDataProtection::system(environment, c.paths, c.machine);
    EXPECT_FALSE(broken->protect(bytes_of(kSecret), kDescription).has_value()) << c.name;
    // unprotect fails too, even on a valid blob.
    EXPECT_FALSE(broken->unprotect(*blob).has_value()) << c.name;
  }
}

// Two protections that find no key at the same moment both make one; one of them lands and both
// use it.
TEST(PosixUserDataProtectionTest, RacingFirstProtectionsEndWithOneKeyForBoth) {
  // Repeats the race to make an overlap more likely.
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const fs::path key = dir / "orvik" / "protect.key";
    const std::array protections = {protection(key), protection(key)};
    std::array<std::optional<std::expected<Bytes, std::string>>, 2> blobs;
    {
      // The latch releases both threads together, so both are likely to find no key.
      std::latch start(2);
      // The jthreads join at the end of this block, before the results are read.
      std::array<std::jthread, 2> threads;
      for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i] = start_thread("", [&, i] {
          start.arrive_and_wait();
          blobs[i] = protections[i]->protect(bytes_of(fmt::format("secret {}", i)), kDescription);
        });
      }
    }
    for (std::size_t made = 0; made < blobs.size(); ++made) {
      ASSERT_TRUE(blobs[made].has_value() && blobs[made]->has_value())
          << "round " << round << ": " << (blobs[made] ? blobs[made]->error() : "not run");
      // Each blob opens under both protections, which shows they share one key.
      for (const auto& opener : protections) {
        EXPECT_EQ(outcome(opener->unprotect(**blobs[made])), fmt::format("secret {}", made))
            << "round " << round;
      }
    }
    // Only the key remains, so both temporary files were removed.
    EXPECT_EQ(entries_of(dir / "orvik"), std::vector<std::string>{"protect.key"})
        << "round " << round;
  }
}

}  // namespace
}  // namespace orvik::platform
