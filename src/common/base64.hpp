#pragma once

// Base64 text of bytes.

#include <cstdint>
#include <span>
#include <string>

namespace orvik {

// Standard alphabet with "=" padding, no white space.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// URL-safe alphabet ("-" and "_"), without padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace orvik
