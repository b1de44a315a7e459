#include "platform/files.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "platform/windows/private_security.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using windows::PrivateSecurity;
using windows::ScopedHandle;

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// The attributes of `path`; nullopt with the error when they cannot be had.
std::optional<DWORD> attributes_of(const fs::path& path, DWORD& error) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = ::GetLastError();
    return std::nullopt;
  }
  return attributes;
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as one piece,
// whoever else appends.
bool append_to_file(const fs::path& path, std::string_view data) {
  auto security = PrivateSecurity::make(PrivateSecurity::Kind::file);
  if (!security) return false;
  const ScopedHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  return file && write_all(file.get(), data);
}

std::expected<void, std::string> create_private_directories(const fs::path& path) {
  auto security = PrivateSecurity::make(PrivateSecurity::Kind::folder);
  if (!security) return std::unexpected(security.error());
  // The missing folders, innermost first; each is then made from the outside in.
  std::vector<fs::path> missing;
  fs::path innermost = path.lexically_normal();
  if (!innermost.has_filename()) innermost = innermost.parent_path();  // "a\b\" is "a\b"
  for (fs::path folder = innermost; !folder.empty(); folder = folder.parent_path()) {
    DWORD error = ERROR_SUCCESS;
    if (const auto attributes = attributes_of(folder, error)) {
      if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(windows::error_text(ERROR_DIRECTORY));
      }
      break;
    }
    if (!is_missing(error)) return std::unexpected(windows::error_text(error));
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // Another process may make the same folder at the same moment; a folder is all that counts.
    if (!::CreateDirectoryW(folder->c_str(), security->attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(windows::last_error_text());
    }
  }
  DWORD error = ERROR_SUCCESS;
  const auto attributes = attributes_of(path, error);
  if (!attributes) return std::unexpected(windows::error_text(error));
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(windows::error_text(ERROR_DIRECTORY));
  }
  return {};
}

// The new file is renamed over the old one with MoveFileExW, not ReplaceFileW: ReplaceFileW would
// give the new content the old file's security descriptor, and the file must be the user's alone
// whatever the old one allowed.
std::expected<void, std::string> replace_private_file(const fs::path& path,
                                                      std::string_view content) {
  auto security = PrivateSecurity::make(PrivateSecurity::Kind::file);
  if (!security) return std::unexpected(security.error());
  fs::path temporary = path;
  temporary += L"." + fs::path(random_uuid_hex()).native() + L".tmp";
  ScopedHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security->attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(windows::last_error_text());
  const auto fail = [&temporary, &file](DWORD error) -> std::expected<void, std::string> {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(windows::error_text(error));
  };
  if (!write_all(file.get(), content)) return fail(::GetLastError());
  // Flushed before the rename, so that a crash leaves the old content or the new, never an empty
  // file under the old name.
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  file.reset();
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(::GetLastError());
  }
  return {};
}

// Every entry that allows anything must name the user or the system itself (LocalSystem, which
// reads every file whatever its list says, and which wine shows for a file's group); entries that
// deny are no way in. An object without an access list lets everyone in.
std::expected<bool, std::string> is_private(const fs::path& path) {
  const auto user = windows::current_user_sid();
  if (!user) return std::unexpected(user.error());
  PACL dacl = nullptr;
  windows::LocalMemory<void> descriptor;
  const DWORD read =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, descriptor.receive());
  if (read != ERROR_SUCCESS) return std::unexpected(windows::error_text(read));
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return std::unexpected(windows::last_error_text());
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Mask == 0) continue;
    windows::LocalMemory<wchar_t> sid;
    if (!::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), sid.receive())) {
      return std::unexpected(windows::last_error_text());
    }
    if (sid.get() != *user && std::wstring_view(sid.get()) != L"S-1-5-18") return false;
  }
  return true;
}

// Opened for its attributes only, sharing everything, so that the look never stands in the way of
// the file's own users; FILE_FLAG_BACKUP_SEMANTICS lets a folder be looked at too.
std::expected<FileIdentity, std::string> file_identity(const fs::path& path) {
  const ScopedHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(windows::last_error_text());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    return std::unexpected(windows::last_error_text());
  }
  return FileIdentity{.volume = information.dwVolumeSerialNumber,
                      .file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                              information.nFileIndexLow};
}

}  // namespace orvik::platform
