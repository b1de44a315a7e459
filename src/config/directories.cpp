#include "config/directories.hpp"

#include <optional>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> non_empty(const platform::Environment& environment,
                                     std::string_view name) {
  auto value = environment.variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A test build of the program (its file name holds "-test-") keeps its own profile.
std::string profile_name(const platform::Paths& paths) {
  const auto executable = paths.executable_path();
  if (!executable) return std::string(kDefaultProfileName);
  const std::string stem = utf8_of(executable->stem());
  return stem.find("-test-") != std::string::npos ? stem : std::string(kDefaultProfileName);
}

// LOCALAPPDATA, the platform's local application data, USERPROFILE, HOME, then the current
// directory. A variable that is set but empty counts as unset: an empty base would make the profile
// depend on the directory the program was started from.
fs::path profile_base(const platform::Environment& environment, const platform::Paths& paths) {
  if (auto value = non_empty(environment, "LOCALAPPDATA")) return path_from_utf8(*value);
  if (auto local = paths.local_app_data(environment)) return *local;
  if (auto value = non_empty(environment, "USERPROFILE")) return path_from_utf8(*value);
  if (auto value = non_empty(environment, "HOME")) return path_from_utf8(*value);
  return fs::path(".");
}

}  // namespace

fs::path program_directory(const platform::Paths& paths) {
  const auto executable = paths.executable_path();
  if (!executable || !executable->has_parent_path()) return fs::path(".");
  return executable->parent_path();
}

Installation built_installation() {
  return Installation{.program_directory = path_from_utf8(ORVIK_INSTALLED_PROGRAM_DIR),
                      .settings_directory = path_from_utf8(ORVIK_INSTALLED_SETTINGS_DIR)};
}

fs::path settings_directory(const platform::Paths& paths, const Installation& installation) {
  fs::path program = program_directory(paths);
  if (installation.program_directory.empty() || installation.settings_directory.empty())
    return program;
  // Both sides compared in their normal form: "/usr/libexec/orvik-assistant/" is the same folder.
  const auto normal = [](const fs::path& path) {
    fs::path lexical = path.lexically_normal();
    if (!lexical.has_filename() && lexical.has_relative_path()) lexical = lexical.parent_path();
    return lexical;
  };
  if (normal(program) == normal(installation.program_directory))
    return installation.settings_directory;
  return program;
}

std::expected<fs::path, std::string> webview_directory(const platform::Environment& environment,
                                                       const platform::Paths& paths) {
  if (auto configured = environment.variable("ASSISTANT_DESKTOP_PROFILE")) {
    const std::string_view value = trim(*configured);
    if (!value.empty()) {
      fs::path path = path_from_utf8(value);
      if (!path.is_absolute()) return std::unexpected(std::string(kProfilePathNotAbsolute));
      // "/work/prof/" names the folder "/work/prof", whose parent is the profile directory.
      while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
      return path;
    }
  }
  return profile_base(environment, paths) / profile_name(paths) / "webview";
}

fs::path profile_directory(const platform::Environment& environment, const platform::Paths& paths) {
  const auto webview = webview_directory(environment, paths);
  if (!webview || !webview->has_parent_path()) return fs::path(".");
  return webview->parent_path();
}

fs::path program_directory() { return program_directory(platform::Paths::system()); }

fs::path settings_directory(const platform::Paths& paths) {
  return settings_directory(paths, built_installation());
}

fs::path settings_directory() { return settings_directory(platform::Paths::system()); }

std::expected<fs::path, std::string> webview_directory() {
  return webview_directory(platform::Environment::process(), platform::Paths::system());
}

fs::path profile_directory() {
  return profile_directory(platform::Environment::process(), platform::Paths::system());
}

}  // namespace orvik::config
