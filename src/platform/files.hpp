#pragma once

// Files the program writes. Everything it keeps in its profile folder is the user's alone: the
// folders it creates there are readable only by the user (0700 on POSIX) and every file it writes
// there is created readable only by the user (0600), never widened first and narrowed later.
// Thread contract: calls are independent and safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::platform {

// Appends `data` to the file with one write (repeated only when interrupted), creating the file
// (for the user alone) when it is missing. Returns false on any failure.
[[nodiscard]] bool append_to_file(const std::filesystem::path& path, std::string_view data);

// Creates `path` and each missing parent folder for the user alone; folders that exist already are
// left as they are. The error is the system's error text.
[[nodiscard]] std::expected<void, std::string> create_private_directories(
    const std::filesystem::path& path);

// Writes `content` to a new file beside `path`, created for the user alone, and renames it over
// `path`, so a reader or a crash never sees half of it and no one else can read it at any moment.
// The error is the system's error text; nothing is left behind on failure.
[[nodiscard]] std::expected<void, std::string> replace_private_file(
    const std::filesystem::path& path, std::string_view content);

// Whether the file or folder at `path` is the user's alone in the sense above: on POSIX, owned by
// the user with no permission for the group or others; on Windows, an access list that lets no
// one but the user (and the system's own account) in. Files that others make in a private folder
// (SQLite's journals) are checked with it. The error is the system's error text.
[[nodiscard]] std::expected<bool, std::string> is_private(const std::filesystem::path& path);

// Which file a path names at the moment of the call: two identities are equal only for the same
// file, wherever it has been moved or renamed since, as long as it exists. On POSIX the device and
// inode numbers; on Windows the volume serial number and the file index.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` names (symbolic links followed). The error is the system's error
// text (the path names nothing, for instance).
[[nodiscard]] std::expected<FileIdentity, std::string> file_identity(
    const std::filesystem::path& path);

}  // namespace orvik::platform
