#pragma once

#include <filesystem>
#include <string_view>

namespace orvik::platform {

// Appends `data` to the file with one write (repeated only when interrupted), creating the file
// when it is missing. Returns false on any failure.
[[nodiscard]] bool append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace orvik::platform
