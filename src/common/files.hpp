#pragma once

// Whole-file reads for the program's small single-value files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

// Reads the whole file as bytes. The error is the system's error text.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces the file's content with `content`, creating the file when it is missing. The error is
// the system's error text. Files of the profile folder are written by
// platform::replace_private_file instead.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                          std::string_view content);

// True when `path` names a regular file (links followed); errors count as false.
[[nodiscard]] bool exists_as_regular_file(const std::filesystem::path& path);

// The path of a UTF-8 text, and the UTF-8 text of a path, alike on every system. The program's
// texts (the environment's values among them) are UTF-8; a Windows path is UTF-16, and a path made
// there from narrow text does not read it as UTF-8 (each byte becomes a character of its own), so a
// name outside ASCII (a Cyrillic user name) would name another file. `text` must be valid UTF-8.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string utf8_of(const std::filesystem::path& path);

}  // namespace orvik
