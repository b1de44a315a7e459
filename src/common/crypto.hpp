#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// SHA-256 of `data`.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace orvik
