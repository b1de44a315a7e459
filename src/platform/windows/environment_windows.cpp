#include "platform/environment.hpp"

#include <windows.h>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

// The variables are read as UTF-16 (GetEnvironmentVariableW) and handed on as UTF-8, never through
// the narrow environment of the C runtime, whose text is in the ANSI code page.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(std::string_view name) const override {
    const auto wide_name = windows::to_wide(name);
    if (!wide_name || wide_name->empty() || wide_name->find(L'=') != std::wstring::npos ||
        wide_name->find(L'\0') != std::wstring::npos) {
      return std::nullopt;
    }
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
      if (length == 0) {
        // An empty variable and a missing one both give 0; only the error tells them apart.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return ::GetLastError() == ERROR_SUCCESS ? std::optional<std::string>(std::string())
                                                 : std::nullopt;
      }
      if (length < value.size()) {
        value.resize(length);
        return windows::to_utf8(value);
      }
      value.resize(length);  // the size needed, with the final NUL; the value may grow meanwhile
    }
    return std::nullopt;
  }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace orvik::platform
