#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/windows/private_security.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

using windows::ScopedHandle;

// A LockFileEx lock belongs to the handle it was taken through: it lasts until the handle is closed
// or the process ends, and the handle is never inherited by a program this process starts.
class WindowsHeldFileLock final : public HeldFileLock {
 public:
  explicit WindowsHeldFileLock(ScopedHandle file) : file_(std::move(file)) {}

 private:
  ScopedHandle file_;
};

class WindowsFileLocks final : public FileLocks {
 public:
  std::expected<FileLockAttempt, std::string> try_lock_exclusively(
      const std::filesystem::path& path) const override {
    auto security = windows::PrivateSecurity::make(windows::PrivateSecurity::Kind::file);
    if (!security) return std::unexpected(security.error());
    // OPEN_ALWAYS: made when missing (for the user alone), never truncated. The other handles of
    // the file may read and write it; the lock, not the sharing mode, keeps a second instance out.
    ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return std::unexpected(windows::last_error_text());
    OVERLAPPED whole_file{};  // from offset 0
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole_file)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_LOCK_VIOLATION) return FileLockAttempt{};
      return std::unexpected(windows::error_text(error));
    }
    return FileLockAttempt{.lock = std::make_unique<WindowsHeldFileLock>(std::move(file))};
  }
};

}  // namespace

const FileLocks& FileLocks::system() {
  static const WindowsFileLocks locks;
  return locks;
}

}  // namespace orvik::platform
