#pragma once

// The Windows reading of the installed software over given registry keys, for tests that set up
// entries of their own; InstalledSoftware::system() reads the system's.
//
// Services are the Win32 services the service control manager lists (EnumServicesStatusExW), in
// its order, with their display names, their state in the words of Win32_Service ("Running",
// "Stopped", "Start Pending", "Stop Pending", "Continue Pending", "Pause Pending", "Paused",
// "Unknown") and their start mode likewise ("Boot", "System", "Auto", "Manual", "Disabled",
// "Unknown" when the service's configuration cannot be read).
// Programs are the subkeys of the uninstall keys that exist, in the order of the keys: the entries
// with a DisplayName, with DisplayVersion and Publisher as version and publisher; a program is
// known by its display name alone (no summary). A value longer than 1,024 characters, or of
// another type than a string, is left out. A key that exists but cannot be read (opened or listed)
// is named in the list's error and gives no entries; the other keys' entries stay.
// Nothing is run and nothing is written.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/installed_software.hpp"

namespace orvik::platform {

struct UninstallKey {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::wstring path;
  REGSAM view = 0;  // KEY_WOW64_64KEY, or 0 for the key as the path names it
};

struct WindowsSoftwareSources {
  // The machine's programs (64-bit and 32-bit) and the current user's.
  std::vector<UninstallKey> uninstall_keys = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
       KEY_WOW64_64KEY},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
       KEY_WOW64_64KEY},
      {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0},
  };
};

[[nodiscard]] std::unique_ptr<InstalledSoftware> make_installed_software(
    WindowsSoftwareSources sources);

}  // namespace orvik::platform
