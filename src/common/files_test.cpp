#include "common/files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace orvik {
namespace {

TEST(FilesTest, WriteThenReadKeepsEveryByte) {
  testing::TempDir dir;
  const struct {
    const char8_t* name;
    std::string content;
  } cases[] = {
      {u8"plain.txt", "one value"},
      {u8"empty", ""},
      // Line ends, a NUL and a lone CR come back as written: no text-mode translation.
      {u8"binary.bin", std::string("a\r\nb\nc\0d\r", 9)},
      // A name outside ASCII (and outside any ANSI code page's Latin part).
      {u8"ключ-設定.key", std::string(20000, '\xA5')},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / std::filesystem::path(c.name);
    SCOPED_TRACE(utf8_of(path));
    ASSERT_TRUE(write_file(path, c.content).has_value());
    EXPECT_TRUE(exists_as_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), c.content.size());
    const auto read = read_file(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.content);
  }
}

// The program's UTF-8 texts name the same file as the system's own form of the name, both ways.
TEST(FilesTest, PathsAndTheirUtf8TextsNameTheSameFiles) {
  testing::TempDir dir;
  const std::string name =
      "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD-\xE8\xA8\xAD\xE5\xAE\x9A";  // Иван-設定
  const std::filesystem::path path = path_from_utf8(name);
  EXPECT_EQ(path, std::filesystem::path(u8"Иван-設定"));
  EXPECT_EQ(utf8_of(path), name);
  ASSERT_TRUE(write_file(dir.path() / path, "x").has_value());
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(utf8_of(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(utf8_of(path_from_utf8("")), "");
}

TEST(FilesTest, WriteReplacesTheWholeContent) {
  testing::TempDir dir;
  const auto path = dir / "value";
  ASSERT_TRUE(write_file(path, "a longer first value").has_value());
  ASSERT_TRUE(write_file(path, "short").has_value());
  EXPECT_EQ(read_file(path).value_or("(unreadable)"), "short");
}

TEST(FilesTest, FailuresCarryTheSystemsText) {
  testing::TempDir dir;
  const auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());

  const auto into_missing_folder = write_file(dir / "no-such-folder" / "file", "x");
  ASSERT_FALSE(into_missing_folder.has_value());
  EXPECT_FALSE(into_missing_folder.error().empty());
  EXPECT_FALSE(exists_as_regular_file(dir / "no-such-folder" / "file"));
  // A folder is no regular file, and reading it fails.
  EXPECT_FALSE(exists_as_regular_file(dir.path()));
  EXPECT_FALSE(read_file(dir.path()).has_value());
}

}  // namespace
}  // namespace orvik
