#include "platform/windows/wine.hpp"

#include <windows.h>

namespace orvik::platform::windows {

// Wine's ntdll exports wine_get_version; Windows' never does.
bool runs_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvik::platform::windows
