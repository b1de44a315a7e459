#include "platform/paths.hpp"

#include <windows.h>

// The known folders' ids are defined here (as "select any" constants), so that no import library
// of GUIDs is needed.
#include <initguid.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/environment.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using windows::ScopedHandle;

// The path the system reports for the running executable (GetModuleFileNameW, which cuts a long
// path short without failing: the buffer grows until the path fits).
std::optional<std::wstring> module_file_name() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32'768) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

// The final path of an existing file, links and short names resolved (GetFinalPathNameByHandleW),
// without the "\\?\" prefix the call puts before it.
std::optional<std::wstring> final_path(const std::wstring& path) {
  const ScopedHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
      constexpr std::wstring_view kLocal = L"\\\\?\\";
      if (buffer.starts_with(kUnc)) return L"\\\\" + buffer.substr(kUnc.size());
      if (buffer.starts_with(kLocal)) return buffer.substr(kLocal.size());
      return buffer;
    }
    buffer.resize(length);  // the size asked for, with room for the final NUL
  }
  return std::nullopt;
}

class WindowsPaths final : public Paths {
 public:
  std::optional<fs::path> executable_path() const override {
    const auto reported = module_file_name();
    if (!reported || reported->empty()) return std::nullopt;
    if (auto canonical = final_path(*reported)) return fs::path(*canonical);
    return fs::path(*reported);
  }

  // The user's Local AppData known folder; its environment variable when the shell cannot tell.
  std::optional<fs::path> local_app_data(const Environment& environment) const override {
    wchar_t* folder = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::optional<fs::path> found;
    if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') found = fs::path(folder);
    ::CoTaskMemFree(folder);
    if (found) return found;
    if (const auto variable = environment.variable("LOCALAPPDATA")) {
      if (const auto wide = windows::to_wide(*variable); wide && fs::path(*wide).is_absolute()) {
        return fs::path(*wide);
      }
    }
    return std::nullopt;
  }

  std::optional<fs::path> current_directory() const override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
      const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
      if (length == 0) return std::nullopt;
      if (length < buffer.size()) {
        buffer.resize(length);
        return fs::path(buffer);
      }
      buffer.resize(length);  // the size needed, with the final NUL
    }
    return std::nullopt;
  }
};

}  // namespace

const Paths& Paths::system() {
  static const WindowsPaths paths;
  return paths;
}

}  // namespace orvik::platform
