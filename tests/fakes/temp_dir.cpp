/*
 * Makes a folder with a random name under the system's temporary directory when built, removes it
 * with all its contents when destroyed, and lets a test write files into it. The folder's path is
 * fixed for the object's lifetime.
 */
#include "fakes/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

namespace orvik::testing {

TempDir::TempDir() {
  std::random_device random;
  // create_directory returns false when the name already exists, so a clash moves on to a new
  // random name; after 100 clashes the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate =
        std::filesystem::temp_directory_path() / ("orvik-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  const auto file = path_ / name;
  // Names with subfolders, such as "bin/backend.url", get their parent folders made first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

}  // namespace orvik::testing
