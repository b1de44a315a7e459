#pragma once

// Standard base64 with "=" padding.

#include <optional>
#include <string>
#include <string_view>

namespace orvik::standin {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict: the standard alphabet, padding to a multiple of four, no white space, unused bits zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvik::standin
