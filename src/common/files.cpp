#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace orvik {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string system_error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(system_error_text(errno));
  std::string content;
  char buffer[8192];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::unexpected(system_error_text(errno ? errno : EIO));
  return content;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(system_error_text(errno));
  if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
    return std::unexpected(system_error_text(errno ? errno : EIO));
  }
  // Closing flushes; a failure there is a failed write too.
  if (std::fclose(file.release()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

bool exists_as_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace orvik
