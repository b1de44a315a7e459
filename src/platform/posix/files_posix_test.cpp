// The profile folder's files are the user's alone: folders made 0700, files written 0600 from their
// creation, whatever the umask lets through.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/files.hpp"
#include "platform/files.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/posix/open_umask.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// Octal text as mode_of returns it.
constexpr std::string_view kFolderMode = "700";
constexpr std::string_view kFileMode = "600";

// The permission bits in octal, as ls and chmod write them.
std::string mode_of(const fs::path& path) {
  // The mask removes the set-user-ID, set-group-ID and sticky bits, so a folder made 0700 reads
  // "700".
  return fmt::format("{:o}", static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask));
}

TEST(PrivateFilesTest, FoldersAreCreatedForTheUserAlone) {
  testing::TempDir dir;
  const testing::OpenUmask umask;
  fs::create_directory(dir / "existing");
  // The existing folder is opened to 777 so the later check can show that making a folder inside
  // it leaves its mode alone.
  fs::permissions(dir / "existing", fs::perms::all);
  // The trailing separator case checks that "d/" ends up as the folder "d" after normalization.
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"one level", dir / "profile"},
      {"several levels", dir / "a" / "b" / "c"},
      {"trailing separator", dir / "d" / ""},
      {"under an existing folder", dir / "existing" / "inner"},
  };
  for (const auto& c : cases) {
    const auto created = create_private_directories(c.path);
    ASSERT_TRUE(created.has_value()) << c.name << ": " << created.error();
    EXPECT_EQ(mode_of(c.path), kFolderMode) << c.name;
  }
  // The folders made on the way up get 0700 as well, not just the innermost one.
  EXPECT_EQ(mode_of(dir / "a"), kFolderMode) << "every folder made on the way";
  EXPECT_EQ(mode_of(dir / "a" / "b"), kFolderMode);
  EXPECT_EQ(mode_of(dir / "existing"), "777") << "an existing folder is left alone";
  // Running it again on a folder that already exists succeeds.
  EXPECT_TRUE(create_private_directories(dir / "profile").has_value()) << "exists already";

  dir.write("file", "x");
  // Here stat finds a regular file and reports ENOTDIR. For "file/below", stat itself fails with
  // ENOTDIR, which is not ENOENT, so the walk stops with an error.
  EXPECT_FALSE(create_private_directories(dir / "file").has_value());
  EXPECT_FALSE(create_private_directories(dir / "file" / "below").has_value());
}

TEST(PrivateFilesTest, ReplacedFilesAreTheUsersAloneFromTheirCreation) {
  testing::TempDir dir;
  const testing::OpenUmask umask;
  const fs::path fresh = dir / "instance.port";
  ASSERT_TRUE(replace_private_file(fresh, "1234 token").has_value());
  EXPECT_EQ(read_file(fresh), "1234 token");
  EXPECT_EQ(mode_of(fresh), kFileMode);

  // A file left readable by others is replaced by a private one.
  const fs::path earlier = dir.write("certificate.thumbprint", "old");
  // The old file is opened to 777, so mode 600 afterwards shows the result is a new file, not the
  // old one rewritten.
  fs::permissions(earlier, fs::perms::all);
  ASSERT_TRUE(replace_private_file(earlier, "new").has_value());
  EXPECT_EQ(read_file(earlier), "new");
  EXPECT_EQ(mode_of(earlier), kFileMode);

  // Opening the temporary file fails because its folder is missing, and no folder is created.
  EXPECT_FALSE(replace_private_file(dir / "missing" / "file", "x").has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // Only instance.port and certificate.thumbprint are left: no ".tmp" file and no "missing"
  // folder.
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

TEST(PrivateFilesTest, AppendedFilesAreCreatedForTheUserAlone) {
  testing::TempDir dir;
  const testing::OpenUmask umask;
  ASSERT_TRUE(append_to_file(dir / "trace.log", "one\n"));
  // The second call adds to the end of the file instead of replacing it.
  ASSERT_TRUE(append_to_file(dir / "trace.log", "two\n"));
  EXPECT_EQ(read_file(dir / "trace.log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "trace.log"), kFileMode);
}

// Any permission for the group or others makes a file or folder not the user's alone.
TEST(PrivateFilesTest, PrivateMeansNoGroupOrOtherPermission) {
  testing::TempDir dir;
  const fs::path file = dir.write("file", "x");
  const struct {
    fs::perms mode;
    bool is_private;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, true},
      {fs::perms::owner_all, true},
      {fs::perms::none, true},
      {fs::perms::owner_all | fs::perms::group_read, false},
      {fs::perms::owner_all | fs::perms::group_exec, false},
      {fs::perms::owner_all | fs::perms::others_write, false},
      {fs::perms::all, false},
  };
  for (const auto& c : cases) {
    // Every mode is checked on a regular file and on the temporary folder itself.
    for (const fs::path& path : {file, dir.path()}) {
      fs::permissions(path, c.mode);
      EXPECT_EQ(is_private(path), c.is_private)
          << path << " " << fmt::format("{:o}", static_cast<unsigned>(c.mode));
    }
  }
  // Puts the folder back to owner-only access after the last case set it to 777.
  fs::permissions(dir.path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace orvik::platform
