#pragma once

// What every Windows implementation of the seam shares: UTF-8 <-> UTF-16 at the boundary (strings
// crossing the seam are UTF-8, Windows speaks UTF-16), the system's error texts, and an owner for
// kernel handles.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::platform::windows {

// UTF-8 as UTF-16; nullopt when `text` is not valid UTF-8.
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view text);

// UTF-16 as UTF-8; nullopt when `text` has an unpaired surrogate.
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view text);

// The same for text that is shown or handed on whatever it holds (a device's or a printer's name):
// what is not valid comes out as U+FFFD.
[[nodiscard]] std::wstring to_wide_replacing(std::string_view text);
[[nodiscard]] std::string to_utf8_replacing(std::wstring_view text);

// A path as UTF-8 (a path that is not valid UTF-16 has its bad units replaced by U+FFFD), without
// the code page conversion of std::filesystem::path::string().
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The system's text for a Win32 error code, as UTF-8 without the trailing line break; the code in
// hexadecimal when the system has no text for it.
[[nodiscard]] std::string error_text(DWORD error);

// The text of GetLastError().
[[nodiscard]] std::string last_error_text();

// Owns a kernel handle (either of the two "no handle" values counts as none) and closes it.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns memory the system allocated with LocalAlloc and frees it with LocalFree.
template <class T>
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (memory_ != nullptr) ::LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  [[nodiscard]] T* get() const { return memory_; }
  // For the out-parameter of the call that allocates.
  [[nodiscard]] T** receive() { return &memory_; }

 private:
  T* memory_ = nullptr;
};

}  // namespace orvik::platform::windows
