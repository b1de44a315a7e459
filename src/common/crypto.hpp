#pragma once

#include <string>
#include <string_view>

namespace orvik {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace orvik
