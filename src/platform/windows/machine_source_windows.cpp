#include "platform/machine_source.hpp"

#include <windows.h>

#include <array>
#include <string>

#include "platform/environment.hpp"
#include "platform/windows/windows_text.hpp"
#include "platform/windows/registry_key.hpp"

namespace orvik::platform {
namespace {

// MachineGuid is read into 256 bytes at most; a longer value counts as unavailable.
constexpr DWORD kMachineGuidBytes = 256;

using windows::RegistryKey;

class WindowsMachineSource final : public MachineSource {
 public:
  // HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid (REG_SZ), from the 64-bit view of the
  // registry whatever this process is; the value ends at its first NUL or after 128 UTF-16 units.
  std::optional<std::string> installation_id() const override {
    RegistryKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                        KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.receive()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::array<wchar_t, kMachineGuidBytes / sizeof(wchar_t)> buffer{};
    DWORD type = 0;
    DWORD size = kMachineGuidBytes;
    if (::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      return std::nullopt;
    }
    std::wstring_view value(buffer.data(), size / sizeof(wchar_t));
    if (const auto end = value.find(L'\0'); end != std::wstring_view::npos) {
      value = value.substr(0, end);
    }
    auto text = windows::to_utf8(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
  }

  // COMPUTERNAME when set and non-empty, else the computer's NetBIOS name, which is what that
  // variable holds.
  std::optional<std::string> computer_name(const Environment& environment) const override {
    if (auto name = environment.variable("COMPUTERNAME"); name && !name->empty()) return name;
    DWORD size = 0;
    (void)::GetComputerNameExW(ComputerNameNetBIOS, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size)) return std::nullopt;
    name.resize(size);
    auto text = windows::to_utf8(name);
    if (!text || text->empty()) return std::nullopt;
    return text;
  }
};

}  // namespace

const MachineSource& MachineSource::system() {
  static const WindowsMachineSource source;
  return source;
}

}  // namespace orvik::platform
