#pragma once

// Code 128 symbols for GS1-128 bar codes of all-digit element strings: code set C throughout, FNC1
// after the start symbol, the modulo-103 check symbol and the stop symbol.
// Thread contract: plain functions.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::standin {

inline constexpr int kCode128Fnc1 = 102;
inline constexpr int kCode128StartC = 105;
inline constexpr int kCode128Stop = 106;
// Modules of every symbol but the stop symbol (13).
inline constexpr int kCode128SymbolModules = 11;

// The symbol values of a GS1-128 bar code of `digits` (application identifiers and data, no
// parentheses): start C, FNC1, one value per digit pair, the check value (the start value plus
// each following value times its position, modulo 103) and stop. The digits must be an even,
// non-zero number of ASCII digits; the error says what is wrong.
[[nodiscard]] std::expected<std::vector<int>, std::string> gs1_128_values(std::string_view digits);

// The modules of the symbols `values` (0 to 106), dark as true, from the first bar of the first
// symbol to the last bar of the stop symbol; quiet zones are the caller's.
[[nodiscard]] std::vector<bool> code128_modules(std::span<const int> values);

}  // namespace orvik::standin
