#pragma once

// The stand-in's one base64 decoder, for scripts' bodies and signatures (the program's encoders are
// in common/base64.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace orvik::standin {

// Strict: the standard alphabet, padding to a multiple of four, no white space, unused bits zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvik::standin
