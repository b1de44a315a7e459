/*
 * Reads the machine's Win32 services and the programs listed under registry uninstall keys, only
 * reading, behind the InstalledSoftware interface. services() opens the service control manager,
 * lists the services page by page with EnumServicesStatusExW, and opens each service again through
 * start_mode_of to read its start mode; ServiceHandle closes every such handle on each return
 * path. programs() reads the configured uninstall keys in order through programs_of, which lists
 * each key's subkeys and reads their strings with string_value, and joins the errors of unreadable
 * keys with "; ". system() keeps one instance over the default keys; make_installed_software
 * builds one over given keys.
 */
#include "platform/windows/installed_software_windows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_text.hpp"
#include "platform/windows/registry_key.hpp"

namespace orvik::platform {
namespace {

// Names and values of uninstall entries are short; what is longer is not read.
constexpr DWORD kValueLimit = 1024;
// A registry key name has at most 255 characters.
constexpr DWORD kKeyNameLimit = 256;

// Owns one service or service-manager handle and closes it when destroyed; copying is deleted so
// that no handle is closed twice, and a null handle, which OpenServiceW and OpenSCManagerW give on
// failure, reads as false and is not closed.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  [[nodiscard]] SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

using windows::RegistryKey;

std::string state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "Stopped";
    case SERVICE_START_PENDING:
      return "Start Pending";
    case SERVICE_STOP_PENDING:
      return "Stop Pending";
    case SERVICE_RUNNING:
      return "Running";
    case SERVICE_CONTINUE_PENDING:
      return "Continue Pending";
    case SERVICE_PAUSE_PENDING:
      return "Pause Pending";
    case SERVICE_PAUSED:
      return "Paused";
    default:
      return "Unknown";
  }
}

std::string start_mode_name(DWORD start_type) {
  switch (start_type) {
    case SERVICE_BOOT_START:
      return "Boot";
    case SERVICE_SYSTEM_START:
      return "System";
    case SERVICE_AUTO_START:
      return "Auto";
    case SERVICE_DEMAND_START:
      return "Manual";
    case SERVICE_DISABLED:
      return "Disabled";
    default:
      return "Unknown";
  }
}

// A null pointer, or text that does not convert to UTF-8, gives an empty string rather than a
// failure, so one odd service never stops the listing.
std::string text_of(const wchar_t* value) {
  if (value == nullptr) return {};
  return windows::to_utf8(value).value_or(std::string());
}

// The start mode from the service's configuration (QueryServiceConfigW, read-only access).
std::string start_mode_of(SC_HANDLE manager, const wchar_t* name) {
  const ServiceHandle service(::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
  if (!service) return "Unknown";
  // This call, with no buffer, only asks for the size and fails by design with the size in
  // `needed`; so its result is ignored and only a zero size counts as failure.
  DWORD needed = 0;
  (void)::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) return "Unknown";
  // A byte buffer of the reported size, not one QUERY_SERVICE_CONFIGW, because the strings the
  // structure points to are stored after it in the same buffer.
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) return "Unknown";
  return start_mode_name(config->dwStartType);
}

// A string value of a key (REG_SZ or REG_EXPAND_SZ, not expanded) of at most kValueLimit
// characters; nullopt otherwise.
std::optional<std::string> string_value(HKEY key, const wchar_t* name) {
  // One character beyond kValueLimit leaves room for the terminating NUL: a 1,024-character value
  // fills 1,025 wchars (2,050 bytes); a longer one makes RegGetValueW fail, and the value then
  // counts as absent.
  std::wstring buffer(kValueLimit + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // `size` comes back in bytes, NUL included: "Foo" gives 8 bytes, so 4 wchars, then the cut at
  // the first NUL leaves 3; the cut also drops anything after an embedded NUL.
  buffer.resize(size / sizeof(wchar_t));
  if (const auto end = buffer.find(L'\0'); end != std::wstring::npos) buffer.resize(end);
  return windows::to_utf8(buffer);
}

// The entries of one uninstall key with a display name, in its order; none when the key does not
// exist; the error names the key when it cannot be opened or listed.
std::expected<std::vector<InstalledProgram>, std::string> programs_of(const UninstallKey& source) {
  std::vector<InstalledProgram> programs;
  RegistryKey key;
  const LONG opened =
      ::RegOpenKeyExW(source.root, source.path.c_str(), 0, KEY_READ | source.view, key.receive());
  // A key that does not exist is no error, just no entries, so a user or machine without that key
  // still gets the other keys' programs.
  if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return programs;
  if (opened != ERROR_SUCCESS) {
    return std::unexpected(windows::path_text(source.path) + ": " +
                           windows::error_text(static_cast<DWORD>(opened)));
  }
  // Subkeys are read by index from 0 until ERROR_NO_MORE_ITEMS; any other failure drops this key's
  // entries read so far and names the key.
  for (DWORD index = 0;; ++index) {
    std::wstring name(kKeyNameLimit, L'\0');
    // The length is in characters both ways: in, the room of 256 with the NUL; out, the name's
    // length without it, which the resize below keeps.
    DWORD length = static_cast<DWORD>(name.size());
    const LONG listed = ::RegEnumKeyExW(key.get(), index, name.data(), &length, nullptr, nullptr,
                                        nullptr, nullptr);
    if (listed == ERROR_NO_MORE_ITEMS) break;
    if (listed != ERROR_SUCCESS) {
      return std::unexpected(windows::path_text(source.path) + ": " +
                             windows::error_text(static_cast<DWORD>(listed)));
    }
    name.resize(length);
    RegistryKey entry;
    if (::RegOpenKeyExW(key.get(), name.c_str(), 0, KEY_QUERY_VALUE | source.view,
                        entry.receive()) != ERROR_SUCCESS) {
      continue;  // removed meanwhile, or closed to this user
    }
    auto display_name = string_value(entry.get(), L"DisplayName");
    // Subkeys without a DisplayName, or with an empty one, are not listed; a missing or unreadable
    // version or publisher becomes an empty string.
    if (!display_name || display_name->empty()) continue;
    programs.push_back({
        .name = std::move(*display_name),
        .version = string_value(entry.get(), L"DisplayVersion").value_or(""),
        .publisher = string_value(entry.get(), L"Publisher").value_or(""),
    });
  }
  return programs;
}

class WindowsInstalledSoftware final : public InstalledSoftware {
 public:
  explicit WindowsInstalledSoftware(WindowsSoftwareSources sources)
      : sources_(std::move(sources)) {}

  std::string_view platform_name() const override { return "Windows"; }

  std::expected<std::vector<InstalledService>, std::string> services() const override {
    const ServiceHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) {
      return std::unexpected("the service control manager: " + windows::last_error_text());
    }
    std::vector<InstalledService> services;
    // 64 KiB to start; the buffer grows only when not even one entry fits.
    std::vector<unsigned char> buffer(64 * 1024);
    // The resume handle carries the position between calls, so each call after ERROR_MORE_DATA
    // continues where the last one stopped.
    DWORD resume = 0;
    while (true) {
      DWORD needed = 0;
      DWORD returned = 0;
      const BOOL done = ::EnumServicesStatusExW(
          manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
          static_cast<DWORD>(buffer.size()), &needed, &returned, &resume, nullptr);
      // The error is taken at once because start_mode_of, called in the loop below, makes API
      // calls that overwrite the thread's last error.
      const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
      if (!done && error != ERROR_MORE_DATA) {
        return std::unexpected("the services: " + windows::error_text(error));
      }
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < returned; ++i) {
        services.push_back({
            .name = text_of(entries[i].lpServiceName),
            .display_name = text_of(entries[i].lpDisplayName),
            .state = state_name(entries[i].ServiceStatusProcess.dwCurrentState),
            .start_mode = start_mode_of(manager.get(), entries[i].lpServiceName),
        });
      }
      if (done) break;
      if (returned == 0) {
        // When no entry fitted and the needed size is not larger than the buffer, growing would
        // not help, so the listing stops with the error instead of calling forever.
        if (needed <= buffer.size()) {
          return std::unexpected("the services: " + windows::error_text(error));
        }
        buffer.resize(needed);  // not even one entry fitted
      }
    }
    return services;
  }

  // Every uninstall key is read on its own: one that cannot be read (opened or listed) is named in
  // the error and loses its own entries, and the other keys' entries stay, as the inventory
  // script's per-key reading does.
  ProgramList programs() const override {
    ProgramList list;
    // Programs come out in the order of uninstall_keys, and within each key in the order the
    // registry lists its subkeys.
    for (const UninstallKey& source : sources_.uninstall_keys) {
      auto read = programs_of(source);
      if (!read) {
        if (!list.error.empty()) list.error += "; ";
        list.error += read.error();
        continue;
      }
      for (InstalledProgram& program : *read) list.programs.push_back(std::move(program));
    }
    return list;
  }

 private:
  // A const copy of the sources: nothing here changes it, so the const methods can read it from
  // any call.
  const WindowsSoftwareSources sources_;
};

}  // namespace

std::unique_ptr<InstalledSoftware> make_installed_software(WindowsSoftwareSources sources) {
  return std::make_unique<WindowsInstalledSoftware>(std::move(sources));
}

const InstalledSoftware& InstalledSoftware::system() {
  // A function-local static is built once, on the first call, and lives until the program ends;
  // every caller gets the same instance over the default keys.
  static const WindowsInstalledSoftware software{WindowsSoftwareSources{}};
  return software;
}

}  // namespace orvik::platform
