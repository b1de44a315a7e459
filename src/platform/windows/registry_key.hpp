#pragma once

// An open registry key, closed when it goes.

#include <windows.h>

namespace orvik::platform::windows {

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  [[nodiscard]] HKEY get() const { return key_; }
  [[nodiscard]] HKEY* receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace orvik::platform::windows
