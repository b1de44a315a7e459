#pragma once

// Reads back the graphic a ZPL label printer would print: the first ~DG (download graphic) of a
// job, its ASCII hexadecimal data expanded from ZPL's compression (G-Y and g-z repeat counts, ","
// and "!" to fill a row with white or black, ":" to repeat the row before).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

struct ZplGraphic {
  int bytes_per_row = 0;
  std::vector<std::vector<bool>> rows;  // true: a black dot; 8 * bytes_per_row dots a row

  [[nodiscard]] int height() const { return static_cast<int>(rows.size()); }
  [[nodiscard]] bool black(int x, int y) const { return rows.at(y).at(x); }
};

// The graphic, or nullopt when the job holds none or its data does not decode to the size it
// states.
[[nodiscard]] std::optional<ZplGraphic> decode_zpl_graphic(std::string_view zpl);

}  // namespace orvik::testing
