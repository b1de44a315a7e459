#pragma once

// Text helpers for UTF-8 strings.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (White_Space property) from both ends. Bytes that are not UTF-8
// are kept as they are.
[[nodiscard]] std::string_view trim(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when shorter).
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t count);

// Drops every leading U+FEFF (byte order mark).
[[nodiscard]] std::string_view drop_leading_byte_order_marks(std::string_view text);

[[nodiscard]] std::string to_lower_ascii(std::string_view text);
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// `text` as a value of application/x-www-form-urlencoded: ASCII letters, digits and "*", "-", ".",
// "_" stay, a space becomes "+", every other byte "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string form_encode(std::string_view text);

// The whole of `text` as a decimal number that fits T: digits only (a leading '-' for a signed T),
// no blanks; nullopt otherwise.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvik
