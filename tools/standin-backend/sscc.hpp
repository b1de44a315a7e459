#pragma once

// Serial shipping container codes (SSCC-18) of the stand-in's box labels: the GS1 check digit, the
// check of a code a test sets, the code the stand-in makes up for a box that has none, and the
// text printed under the bar code.
// Thread contract: plain functions.

#include <string>
#include <string_view>

namespace orvik::standin {

inline constexpr std::size_t kSsccDigits = 18;
// The extension digit and company prefix of the codes the stand-in makes up.
inline constexpr std::string_view kStandinSsccPrefix = "046070000";

// The GS1 modulo-10 check digit of `data` (ASCII digits, the check digit not included): from the
// rightmost digit leftwards the weights are 3, 1, 3, 1, ...; the check digit brings the weighted
// sum up to a multiple of ten.
[[nodiscard]] char gs1_check_digit(std::string_view data);

// True for 18 ASCII digits whose last is the check digit of the others.
[[nodiscard]] bool is_valid_sscc(std::string_view sscc);

// The code of a box without one: the stand-in's prefix, an eight-digit serial and the check
// digit. The serial is the box id when that is up to eight decimal digits, else taken from the
// SHA-256 of the id, so the same id always gets the same code.
[[nodiscard]] std::string sscc_for_box(std::string_view box_id);

// The text under the bar code of a valid SSCC: "(00) 0 4607000 000000007 4" (extension digit,
// company prefix and serial as the stand-in splits them, check digit).
[[nodiscard]] std::string sscc_human_text(std::string_view sscc);

}  // namespace orvik::standin
