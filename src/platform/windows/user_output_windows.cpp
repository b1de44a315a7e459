#include "platform/user_output.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

#include "common/mutex.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

// A standard handle that leads somewhere: a file or a pipe the parent handed over, or a console.
bool is_usable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(ERROR_SUCCESS);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == ERROR_SUCCESS;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

bool write_bytes(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A console takes UTF-16 whatever its code page; a file or a pipe gets the UTF-8 bytes.
bool write_text(HANDLE handle, std::string_view text) {
  if (!is_console(handle)) return write_bytes(handle, text);
  const auto wide = windows::to_wide(text);
  if (!wide) return false;
  std::wstring_view rest = *wide;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    rest.remove_prefix(written);
  }
  return true;
}

// The program is a GUI program without a console of its own: what it prints goes to the standard
// output its parent handed over (a redirection), else to the console of the parent process, which
// it attaches to (AttachConsole(ATTACH_PARENT_PROCESS)) the first time it prints.
class WindowsUserOutput final : public UserOutput {
 public:
  bool write_console(std::string_view text) override {
    MutexLock lock(mutex_);
    if (const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE); is_usable(output)) {
      return write_text(output, text);
    }
    if (!attach_parent_console()) return false;
    return console_output_ && write_text(console_output_.get(), text);
  }

  // Standard error first (when there is one), then a modal box without an owner window, captioned
  // "orvik", with the information icon.
  void show_message(std::string_view message) override {
    {
      MutexLock lock(mutex_);
      if (const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE); is_usable(error)) {
        (void)write_text(error, std::string(message) + "\n");
      }
    }
    const std::wstring text = windows::to_wide(message).value_or(L"?");
    (void)::MessageBoxW(nullptr, text.c_str(), L"orvik", MB_OK | MB_ICONINFORMATION);
  }

 private:
  bool attach_parent_console() EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if (console_output_) return true;
    // ERROR_ACCESS_DENIED: this process has a console already, which serves as well.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
      return false;
    }
    console_output_.reset(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    return static_cast<bool>(console_output_);
  }

  Mutex mutex_;
  windows::ScopedHandle console_output_ GUARDED_BY(mutex_);
};

}  // namespace

UserOutput& UserOutput::system() {
  static WindowsUserOutput output;
  return output;
}

}  // namespace orvik::platform
