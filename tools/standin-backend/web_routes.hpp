#pragma once

// The demo web application's files, served from a folder.

#include <filesystem>

#include "router.hpp"

namespace orvik::standin {

// A handler for GET of the files in `web_dir`: "/" is index.html; other paths name files by
// plain relative names (letters, digits, '.', '-', '_' and '/', no "..").
[[nodiscard]] Handler web_pages(std::filesystem::path web_dir);

}  // namespace orvik::standin
