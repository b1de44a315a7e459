#pragma once

// Random secrets and their comparison.

#include <string>
#include <string_view>

namespace orvik {

// A random version-4 UUID written as 32 lower-case hexadecimal digits without hyphens.
[[nodiscard]] std::string random_uuid_hex();

// Two such UUIDs concatenated: 64 characters (gate secret, launch tickets, PKCE verifier).
[[nodiscard]] std::string random_token();

// Compares in time that depends only on the lengths, not on how many leading characters match.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace orvik
