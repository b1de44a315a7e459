#include "platform/thread_name.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 1607; it is looked up at run time, so that the program
// still starts where it is missing (the thread then keeps no name for the system).
SetThreadDescriptionFunction set_thread_description() {
  static const SetThreadDescriptionFunction function = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return SetThreadDescriptionFunction{};
    const FARPROC found = ::GetProcAddress(kernel, "SetThreadDescription");
    // Through a function pointer of no type, which every function pointer may be cast to and from.
    return reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(found));
  }();
  return function;
}

}  // namespace

void set_os_thread_name(std::string_view name) {
  const auto function = set_thread_description();
  if (function == nullptr) return;
  const auto wide = windows::to_wide(name);
  if (!wide) return;
  (void)function(::GetCurrentThread(), wide->c_str());
}

std::optional<std::size_t> process_thread_count() {
  const windows::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return std::nullopt;
  const DWORD own = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t count = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == own) ++count;
    entry.dwSize = sizeof entry;
  }
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace orvik::platform
