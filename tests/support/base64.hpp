#pragma once

// Standard base64 (with padding) for tests, on OpenSSL's block coder: independent of the program's
// and the stand-in's own base64 code, so tests can check theirs against it.

#include <string>
#include <string_view>

namespace orvik::testing {

[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The bytes of padded base64 `text`; "" when `text` is not base64.
[[nodiscard]] std::string decode_base64(std::string_view text);

}  // namespace orvik::testing
