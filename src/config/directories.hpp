#pragma once

// Where the program's files live. Every function reads the environment and the file system afresh;
// nothing is cached, so each caller sees the current state.
//
//   program directory  the folder of the running executable
//   settings directory where the single-value settings files are read (backend.url, backend.token,
//                      e2e.enabled, allowed-inns.json): the program directory, except for the copy
//                      a system package installed, which reads the package's settings folder
//   webview directory  the browser profile of the workstation window (ASSISTANT_DESKTOP_PROFILE, or
//                      <base>/<profile name>/webview)
//   profile directory  the webview directory's parent; holds every state file

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::platform {
class Environment;
class Paths;
}  // namespace orvik::platform

namespace orvik::config {

inline constexpr std::string_view kProfilePathNotAbsolute =
    "Папка профиля приложения должна быть указана полным путём.";
inline constexpr std::string_view kDefaultProfileName = "orvik-chat";

[[nodiscard]] std::filesystem::path program_directory(const platform::Paths& paths);

// Where a system package puts the program and its settings; both empty in every other build.
struct Installation {
  std::filesystem::path program_directory;
  std::filesystem::path settings_directory;
};

// The installation this build was made for (the build's settings; empty unless it is a package's).
[[nodiscard]] Installation built_installation();

// The installation's settings folder when the running executable is the installed one (its
// program directory is the installation's), else the program directory: a copy run from
// elsewhere, a build tree or an unpacked archive, keeps reading its settings beside itself.
[[nodiscard]] std::filesystem::path settings_directory(const platform::Paths& paths,
                                                       const Installation& installation);

// The error is the message for an ASSISTANT_DESKTOP_PROFILE that is not an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> webview_directory(
    const platform::Environment& environment, const platform::Paths& paths);

// Never fails: "." when the webview directory cannot be resolved or has no parent.
[[nodiscard]] std::filesystem::path profile_directory(const platform::Environment& environment,
                                                      const platform::Paths& paths);

// The same, over this process's environment and the system's paths.
[[nodiscard]] std::filesystem::path program_directory();
[[nodiscard]] std::filesystem::path settings_directory(const platform::Paths& paths);
[[nodiscard]] std::filesystem::path settings_directory();
[[nodiscard]] std::expected<std::filesystem::path, std::string> webview_directory();
[[nodiscard]] std::filesystem::path profile_directory();

}  // namespace orvik::config
