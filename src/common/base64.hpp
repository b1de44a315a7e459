#pragma once

// Base64 text of bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

// Standard alphabet with "=" padding, no white space.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of strict base64 text: the standard alphabet only, "=" padding so that the length is a
// multiple of 4, no white space, and the unused low bits of the last symbol zero; nullopt for any
// other text. Every byte string has exactly one strict text.
[[nodiscard]] std::optional<std::string> base64_decode_strict(std::string_view text);

// The same decoding into `text`'s own memory, for a long text that is not needed afterwards (a
// 13 MB document decoded this way needs no second buffer).
[[nodiscard]] std::optional<std::string> base64_decode_strict_reusing(std::string text);

// URL-safe alphabet ("-" and "_"), without padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace orvik
