/*
 * Tests where the program directory, the settings directory, the webview directory and the profile
 * directory resolve. Fake environments and fake paths stand in for the process and the system.
 * Tables are written with POSIX paths, and `on_this_system` turns them into absolute paths on
 * drive-based systems. Each case builds fresh fakes, so no variable carries over between cases.
 */
#include "config/directories.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fakes/fake_platform.hpp"

namespace orvik::config {
namespace {

using orvik::testing::FakeEnvironment;
using orvik::testing::FakePaths;
namespace fs = std::filesystem;

// `variables` fills the fake environment. A nullopt `executable` or `local_data` makes the fake
// report none. `profile` is expected in every case, including the error case.
struct Case {
  std::string_view name;
  std::map<std::string, std::string> variables;
  std::optional<fs::path> executable;
  std::optional<fs::path> local_data;
  std::string_view webview;  // empty: expect the relative-path error
  std::string_view profile;
};

// The table's paths are written as on POSIX; on a system whose absolute paths start with a drive
// ("C:"), that of the temporary folder goes before each path that starts with "/".
std::string on_this_system(std::string_view text) {
  std::string result(text);
  // Leading blanks are kept, so cases such as "  /work/prof/ " still exercise trimming.
  const std::size_t slash = result.find_first_not_of(" \t");
  if (slash != std::string::npos && result[slash] == '/') {
    // `root_name` is empty on POSIX, leaving the path unchanged, and is the drive (such as "C:")
    // where paths start with one.
    result.insert(slash, fs::temp_directory_path().root_name().string());
  }
  return result;
}

std::optional<fs::path> path_on_this_system(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path_from_utf8(on_this_system(utf8_of(*path)));
}

// Traced cases: "  /work/prof/ " is trimmed and loses its slash, giving /work/prof with parent
// /work. "prof" is relative, so it is an error and the profile falls back to ".". A blank
// ASSISTANT_DESKTOP_PROFILE falls through to the base, where the fake's local data wins over HOME.
// An executable stem of "assistant-test-7" holds "-test-" and names its own profile;
// "assistant.test" does not.
TEST(DirectoriesTest, WebviewAndProfileResolution) {
  const Case cases[] = {
      {"configured profile",
       {{"ASSISTANT_DESKTOP_PROFILE", "/work/prof"}},
       "/opt/orvik/orvik-assistant",
       "/home/u/.local/share",
       "/work/prof",
       "/work"},
      {"configured profile with trailing slash",
       {{"ASSISTANT_DESKTOP_PROFILE", "  /work/prof/ "}},
       std::nullopt,
       std::nullopt,
       "/work/prof",
       "/work"},
      {"relative profile",
       {{"ASSISTANT_DESKTOP_PROFILE", "prof"}},
       std::nullopt,
       std::nullopt,
       "",
       "."},
      {"blank profile is unset",
       {{"ASSISTANT_DESKTOP_PROFILE", " \t"}, {"HOME", "/home/u"}},
       std::nullopt,
       "/home/u/.local/share",
       "/home/u/.local/share/orvik-chat/webview",
       "/home/u/.local/share/orvik-chat"},
      {"LOCALAPPDATA first",
       {{"LOCALAPPDATA", "/data"}, {"HOME", "/home/u"}},
       "/opt/orvik/orvik-assistant",
       "/home/u/.local/share",
       "/data/orvik-chat/webview",
       "/data/orvik-chat"},
      {"a user name outside ASCII",
       {{"LOCALAPPDATA", "/Users/\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/AppData/Local"}},
       std::nullopt,
       std::nullopt,
       "/Users/\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/AppData/Local/orvik-chat/webview",
       "/Users/\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/AppData/Local/orvik-chat"},
      {"empty LOCALAPPDATA counts as unset",
       {{"LOCALAPPDATA", ""}},
       std::nullopt,
       "/xdg",
       "/xdg/orvik-chat/webview",
       "/xdg/orvik-chat"},
      {"USERPROFILE without local data",
       {{"USERPROFILE", "/users/u"}, {"HOME", "/home/u"}},
       std::nullopt,
       std::nullopt,
       "/users/u/orvik-chat/webview",
       "/users/u/orvik-chat"},
      {"HOME last",
       {{"HOME", "/home/u"}},
       std::nullopt,
       std::nullopt,
       "/home/u/orvik-chat/webview",
       "/home/u/orvik-chat"},
      {"nothing set", {}, std::nullopt, std::nullopt, "./orvik-chat/webview", "./orvik-chat"},
      {"test build keeps its own profile",
       {{"LOCALAPPDATA", "/data"}},
       "/opt/x/assistant-test-7.exe",
       std::nullopt,
       "/data/assistant-test-7/webview",
       "/data/assistant-test-7"},
      {"dotted name is no test build",
       {{"LOCALAPPDATA", "/data"}},
       "/opt/x/assistant.test.exe",
       std::nullopt,
       "/data/orvik-chat/webview",
       "/data/orvik-chat"},
  };
  for (const Case& c : cases) {
    FakeEnvironment environment;
    // Values are rewritten too, so LOCALAPPDATA and HOME become absolute paths wherever the test
    // runs.
    for (const auto& [name, value] : c.variables) environment.set(name, on_this_system(value));
    FakePaths paths;
    paths.executable = path_on_this_system(c.executable);
    paths.local_data = path_on_this_system(c.local_data);

    const auto webview = webview_directory(environment, paths);
    // An empty expected webview means the case expects the relative-path error, compared with
    // `kProfilePathNotAbsolute`.
    if (c.webview.empty()) {
      ASSERT_FALSE(webview.has_value()) << c.name;
      EXPECT_EQ(webview.error(), kProfilePathNotAbsolute) << c.name;
    } else {
      ASSERT_TRUE(webview.has_value()) << c.name;
      EXPECT_EQ(*webview, path_from_utf8(on_this_system(c.webview))) << c.name;
    }
    // The profile is checked even when the webview failed, where `profile_directory` falls back to
    // ".".
    EXPECT_EQ(profile_directory(environment, paths), path_from_utf8(on_this_system(c.profile)))
        << c.name;
  }
}

// Three cases: a full path gives its parent. A bare file name has no parent path and gives ".". An
// unknown executable path also gives ".".
TEST(DirectoriesTest, ProgramDirectoryIsTheExecutablesFolder) {
  FakePaths paths;
  paths.executable = "/opt/orvik/orvik-assistant";
  EXPECT_EQ(program_directory(paths), fs::path("/opt/orvik"));
  paths.executable = "orvik-assistant";
  EXPECT_EQ(program_directory(paths), fs::path("."));
  paths.executable = std::nullopt;
  EXPECT_EQ(program_directory(paths), fs::path("."));
}

// Only the copy a package installed reads the package's settings folder; any other copy of the same
// build, and every build that is not a package's, reads its settings beside itself.
TEST(DirectoriesTest, OnlyTheInstalledCopyReadsThePackagesSettingsFolder) {
  // Builds each path for this system, so comparisons hold on drive-based systems as well.
  const auto at = [](std::string_view path) { return path_from_utf8(on_this_system(path)); };
  const Installation packaged{.program_directory = at("/usr/libexec/orvik-assistant"),
                              .settings_directory = at("/etc/orvik-assistant")};
  const struct {
    const char* name;
    std::optional<std::string> executable;
    Installation installation;
    std::string settings;
  } cases[] = {
      {"installed copy", "/usr/libexec/orvik-assistant/orvik-assistant", packaged,
       "/etc/orvik-assistant"},
      {"installed folder written with a slash", "/usr/libexec/orvik-assistant/orvik-assistant",
       {at("/usr/libexec/orvik-assistant/"), at("/etc/orvik-assistant")},
       "/etc/orvik-assistant"},
      {"a copy elsewhere", "/home/op/orvik/orvik-assistant", packaged, "/home/op/orvik"},
      {"a folder that only starts alike", "/usr/libexec/orvik-assistant2/orvik-assistant",
       packaged, "/usr/libexec/orvik-assistant2"},
      {"no installation", "/usr/libexec/orvik-assistant/orvik-assistant", {},
       "/usr/libexec/orvik-assistant"},
      {"an installation without a settings folder", "/usr/libexec/orvik-assistant/orvik-assistant",
       {at("/usr/libexec/orvik-assistant"), {}}, "/usr/libexec/orvik-assistant"},
      {"no executable path", std::nullopt, packaged, "."},
  };
  for (const auto& c : cases) {
    FakePaths paths;
    // Left unset for the nullopt case, so the fake reports no executable.
    if (c.executable) paths.executable = at(*c.executable);
    EXPECT_EQ(settings_directory(paths, c.installation), at(c.settings))
        << c.name;
  }
}

}  // namespace
}  // namespace orvik::config
