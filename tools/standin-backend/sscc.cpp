/*
 * Builds and checks SSCC-18 codes: a weighted modulo-10 check digit, validity as 18 digits ending
 * in it, a code derived from a box id, and the spaced human-readable text.
 */
#include "sscc.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>

#include "common/crypto.hpp"

namespace orvik::standin {
namespace {

// 18 digits, minus one check digit and the 9-digit prefix, leave 8 for the serial.
constexpr std::size_t kSerialDigits = kSsccDigits - 1 - kStandinSsccPrefix.size();
constexpr std::uint64_t kSerialLimit = 100'000'000;  // 10^kSerialDigits
static_assert(kSerialDigits == 8);

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

char gs1_check_digit(std::string_view data) {
  int sum = 0;
  int weight = 3;
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    sum += weight * (*it - '0');
    weight = 4 - weight;
  }
  // Take "123": 3·3 + 2·1 + 1·3 = 14, so the digit is (10 − 4) % 10 = 6, while a sum of 70 gives
  // 0.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool is_valid_sscc(std::string_view sscc) {
  return sscc.size() == kSsccDigits && all_digits(sscc) &&
         gs1_check_digit(sscc.substr(0, kSsccDigits - 1)) == sscc.back();
}

std::string sscc_for_box(std::string_view box_id) {
  std::uint64_t serial = 0;
  // An id of one to eight digits is its own serial, so "42" gives 00000042. An empty, longer or
  // non-digit id is hashed.
  if (!box_id.empty() && box_id.size() <= kSerialDigits && all_digits(box_id)) {
    for (const char c : box_id) serial = serial * 10 + static_cast<std::uint64_t>(c - '0');
  } else {
    const auto digest = sha256(box_id);
    // The first eight digest bytes are read big-endian and reduced modulo 10^8.
    for (std::size_t i = 0; i < sizeof(serial); ++i) serial = (serial << 8) | digest[i];
    serial %= kSerialLimit;
  }
  std::string data = fmt::format("{}{:08}", kStandinSsccPrefix, serial);
  data.push_back(gs1_check_digit(data));
  return data;
}

std::string sscc_human_text(std::string_view sscc) {
  // An 18-character code splits into 1 + 7 + 9 + 1 characters.
  return fmt::format("(00) {} {} {} {}", sscc.substr(0, 1), sscc.substr(1, 7), sscc.substr(8, 9),
                     sscc.substr(17, 1));
}

}  // namespace orvik::standin
