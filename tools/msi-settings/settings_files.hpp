#pragma once

// The settings files the Windows installer writes into the program directory: `backend.url` from
// the BACKEND_URL property and `allowed-inns.json` from ALLOWED_INNS (INNs separated by commas).
// Each value goes through the rule the program applies when it reads the file, and the file's
// content is read back with the program's own reader before it replaces the old file, so the
// installer never leaves a file the program would refuse.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::msi_settings {

// The content of `backend.url` for an origin: the origin as the program keeps it, on one line. The
// error is the program's message for an origin it refuses.
[[nodiscard]] std::expected<std::string, std::string> backend_url_content(std::string_view origin);

// The content of `allowed-inns.json` for INNs separated by commas (blanks around them allowed):
// a JSON array of the INNs in ascending order without duplicates. The error names what is wrong.
[[nodiscard]] std::expected<std::string, std::string> allowed_inns_content(std::string_view list);

// Checks both values and, when both pass, writes each non-empty one into `directory`: a new file
// beside the old one, renamed over it, so a reader sees the old file or the new one, never half of
// one. An empty value leaves its file as it is. Nothing is written when either value is refused.
[[nodiscard]] std::expected<void, std::string> write_settings(
    const std::filesystem::path& directory, std::string_view backend_origin,
    std::string_view allowed_inns);

// Removes the settings files the installer writes (`backend.url`, `allowed-inns.json`) from
// `directory`, when the program is uninstalled. The administrator's own files (`backend.token`,
// `e2e.enabled`) stay: a secret is never deleted on a guess, and an installer that took the
// removal of an old version for an uninstallation would lose the workstation key in an upgrade.
// Files that are not there are no error.
[[nodiscard]] std::expected<void, std::string> remove_settings(
    const std::filesystem::path& directory);

}  // namespace orvik::msi_settings
