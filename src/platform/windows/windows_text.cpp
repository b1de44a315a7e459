/*
 * Converts between UTF-8 and Windows' UTF-16 with two calls each: one to learn the length, one to
 * fill a buffer of exactly that size. The strict pair passes the invalid-character flags and
 * returns nullopt on bad input. The replacing pair passes 0, so bad units become U+FFFD and a
 * failed call gives an empty string. error_text trims the system's message and falls back to the
 * code in hexadecimal.
 */
#include "platform/windows/windows_text.hpp"

#include <fmt/format.h>

#include <climits>

namespace orvik::platform::windows {

namespace {

std::optional<std::wstring> convert_to_wide(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  // The Win32 calls take the length as an int, so longer text is refused rather than cut short.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  // Zero means the call failed, which with MB_ERR_INVALID_CHARS includes invalid UTF-8; empty
  // input returned above, so zero is never a real length.
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

std::optional<std::string> convert_to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, narrow.data(), needed, nullptr,
                            nullptr) != needed) {
    return std::nullopt;
  }
  return narrow;
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view text) {
  return convert_to_wide(text, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  return convert_to_utf8(text, WC_ERR_INVALID_CHARS);
}

std::wstring to_wide_replacing(std::string_view text) {
  return convert_to_wide(text, 0).value_or(std::wstring());
}

std::string to_utf8_replacing(std::wstring_view text) {
  return convert_to_utf8(text, 0).value_or(std::string());
}

std::string path_text(const std::filesystem::path& path) {
  return to_utf8_replacing(path.native());
}

std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::optional<std::string> text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view message(buffer, length);
    // Trims trailing line breaks, spaces and periods, so a message ending in "found.\r\n" keeps
    // just "found".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
      message.remove_suffix(1);
    }
    text = to_utf8(message);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text && !text->empty()) return *text;
  // A code of 31 with no message would give "system error 0x0000001F"; {:08X} pads to eight
  // upper-case hex digits.
  return fmt::format("system error 0x{:08X}", static_cast<unsigned long>(error));
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace orvik::platform::windows
