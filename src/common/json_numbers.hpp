#pragma once

// Whole numbers read from JSON answers.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvik {

// The value as a signed 64-bit integer; nullopt for anything else, including an unsigned number
// above the signed range.
[[nodiscard]] inline std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace orvik
