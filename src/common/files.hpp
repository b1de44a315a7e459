#pragma once

// Whole-file reads for the program's small single-value files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace orvik {

// Reads the whole file as bytes. The error is the system's error text.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// True when `path` names a regular file (links followed); errors count as false.
[[nodiscard]] bool exists_as_regular_file(const std::filesystem::path& path);

}  // namespace orvik
