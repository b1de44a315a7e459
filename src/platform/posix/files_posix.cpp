/*
 * File helpers for POSIX that pass mode 0700 when creating folders and 0600 when creating files.
 * Files are replaced through a synced temporary file and a rename. Privacy is checked by owner and
 * permission bits, and a file is identified by its device and inode.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/random.hpp"
#include "platform/posix/unique_fd.hpp"

namespace orvik::platform {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Loops because write may take only part of the data, and retries when a signal interrupts it. On
// false, errno still holds the error from write.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool append_to_file(const std::filesystem::path& path, std::string_view data) {
  // O_APPEND places each write at the current end. The 0600 mode applies only when the file is
  // created, so an existing file keeps its mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  return fd && write_all(fd.get(), data);
}

// Example: for "a/b/c" where only "a" exists, the walk up collects "a/b/c" then "a/b" and stops at
// "a". The folders are then made in the order "a/b", "a/b/c".
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
  // The missing folders, innermost first; each is then made from the outside in.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path innermost = path.lexically_normal();
  if (!innermost.has_filename()) innermost = innermost.parent_path();  // "a/b/" is "a/b"
  for (std::filesystem::path folder = innermost; !folder.empty();
       folder = folder.parent_path()) {
    struct stat status{};
    if (::stat(folder.c_str(), &status) == 0) {
      // An existing file in the path gives ENOTDIR rather than being passed over.
      if (!S_ISDIR(status.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
      break;
    }
    // Only a missing entry lets the walk go on upward; other errors, such as EACCES, end it.
    if (errno != ENOENT) return std::unexpected(system_error_text(errno));
    missing.push_back(folder);
    // The parent of "/" is "/", so without this check the walk would never end at the root.
    if (folder == folder.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // Another process may make the same folder at the same moment; a folder is all that counts.
    if (::mkdir(folder->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(system_error_text(errno));
    }
  }
  // A final stat confirms that a folder really ends up at the path, even when mkdir returned
  // EEXIST.
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
  return {};
}

std::expected<void, std::string> replace_private_file(const std::filesystem::path& path,
                                                      std::string_view content) {
  // The temporary file sits next to the target, so the rename stays on one file system and swaps
  // the name in a single step.
  std::filesystem::path temporary = path;
  temporary += "." + random_uuid_hex() + ".tmp";
  // O_EXCL and O_NOFOLLOW refuse any existing file or symbolic link at the temporary name. The
  // result is always a new file with mode 0600, whatever the old file's mode was.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateFileMode));
  if (!fd) return std::unexpected(system_error_text(errno));
  // The error code is an argument, read before unlink runs, so unlink cannot overwrite errno.
  const auto fail = [&temporary](int error) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  };
  if (!write_all(fd.get(), content)) return fail(errno);
  // Synced before the rename, so that a crash leaves the old content or the new, never an empty
  // file under the old name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release() hands the descriptor over so that UniqueFd does not close it a second time. Errors
  // from close are reported too.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

// stat follows symbolic links, so a link is judged by its target. Any group or other bit, even
// execute alone, makes the result false.
std::expected<bool, std::string> is_private(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(system_error_text(errno));
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::expected<FileIdentity, std::string> file_identity(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(system_error_text(errno));
  // The device and inode pair is equal for two paths that reach the same file, such as through a
  // hard link.
  return FileIdentity{.volume = static_cast<std::uint64_t>(status.st_dev),
                      .file = static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace orvik::platform
