/*
 * Builds GS1-128 bar codes in Code 128 code set C. gs1_128_values turns digit pairs into symbol
 * values framed by start C, FNC1, the check value and stop. code128_modules then expands those
 * values into dark and light modules using the width table. The usual order is values first, then
 * modules. code128_modules has width patterns only for values 0 to 105 and the stop.
 */
#include "code128.hpp"

#include <array>
#include <cstdint>

namespace orvik::standin {
namespace {

// Bar and space widths (bar first) of each symbol value, 0 to 105; every symbol is 11 modules.
constexpr std::array<std::string_view, 106> kWidths = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232"};
// The stop symbol, 13 modules with its final bar.
constexpr std::string_view kStopWidths = "2331112";

constexpr int kCheckModulus = 103;

// Widths alternate dark and light, starting dark, and each digit repeats its colour that many
// times. For example, "212222" gives 2 dark, 1 light, 2 dark, 2 light, 2 dark and 2 light, which
// is 11 modules.
void append_widths(std::string_view widths, std::vector<bool>& modules) {
  bool dark = true;
  for (const char width : widths) {
    modules.insert(modules.end(), static_cast<std::size_t>(width - '0'), dark);
    dark = !dark;
  }
}

}  // namespace

std::expected<std::vector<int>, std::string> gs1_128_values(std::string_view digits) {
  // Empty or odd-length input is refused before any value is built, since set C packs exactly two
  // digits into each symbol.
  if (digits.empty() || digits.size() % 2 != 0) {
    return std::unexpected("a GS1-128 code of code set C needs an even number of digits");
  }
  std::vector<int> values = {kCode128StartC, kCode128Fnc1};
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const char high = digits[i];
    const char low = digits[i + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') {
      return std::unexpected("a GS1-128 code of code set C takes digits only");
    }
    // Each pair becomes one value from 0 to 99, so "07" gives 7 and "42" gives 42.
    values.push_back((high - '0') * 10 + (low - '0'));
  }
  // The start value has weight 1 and each later value is weighted by its position. For digits "01"
  // the values are 105, 102 and 1, so check = 105 + 1*102 + 2*1 = 209, and 209 % 103 = 3.
  std::int64_t check = values.front();
  for (std::size_t position = 1; position < values.size(); ++position) {
    check += static_cast<std::int64_t>(position) * values[position];
  }
  values.push_back(static_cast<int>(check % kCheckModulus));
  values.push_back(kCode128Stop);
  return values;
}

std::vector<bool> code128_modules(std::span<const int> values) {
  std::vector<bool> modules;
  // Eleven modules per symbol, plus two because the stop symbol has 13 modules.
  modules.reserve(values.size() * kCode128SymbolModules + 2);
  for (const int value : values) {
    if (value == kCode128Stop) {
      append_widths(kStopWidths, modules);
    } else {
      // at() throws std::out_of_range for any value above 105 other than the stop, or for a
      // negative value.
      append_widths(kWidths.at(static_cast<std::size_t>(value)), modules);
    }
  }
  return modules;
}

}  // namespace orvik::standin
