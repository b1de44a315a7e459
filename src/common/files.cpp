#include "common/files.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace orvik {
namespace {

std::string system_error_text(int error) { return std::generic_category().message(error); }

}  // namespace

// File streams take the path in its native form (UTF-16 on Windows), which fopen's narrow name
// cannot carry; they open the file through the C library, which sets errno.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(system_error_text(errno ? errno : ENOENT));
  std::string content;
  char buffer[8192];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::unexpected(system_error_text(errno ? errno : EIO));
  return content;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return std::unexpected(system_error_text(errno ? errno : EACCES));
  if (!file.write(content.data(), static_cast<std::streamsize>(content.size()))) {
    return std::unexpected(system_error_text(errno ? errno : EIO));
  }
  // Closing flushes; a failure there is a failed write too.
  file.close();
  if (file.fail()) return std::unexpected(system_error_text(errno ? errno : EIO));
  return {};
}

bool exists_as_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvik
