#pragma once

// UTF-8 (what crosses the seam) to and from UTF-16 (what Windows takes), and the system's text for
// an error code, for the Windows device pieces (serial ports, printers, the certificate store).
// Thread contract: pure functions, safe from any thread.

#include <windows.h>

#include <string>
#include <string_view>

namespace orvik::platform::win {

// Invalid UTF-8 comes out with U+FFFD in its place; so does invalid UTF-16 the other way.
[[nodiscard]] inline std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

[[nodiscard]] inline std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  return narrow;
}

// The system's message for a Win32 error or an HRESULT, without its final line break; a code the
// system has no text for gives "error 0x...".
[[nodiscard]] inline std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex = "error 0x";
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(kDigits[(code >> shift) & 0xF]);
    return hex;
  }
  return utf8_from_wide(text);
}

}  // namespace orvik::platform::win
