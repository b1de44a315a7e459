#pragma once

// Reads back the graphic a ZPL label printer would print: the first ~DG (download graphic) of a
// job, its ASCII hexadecimal data expanded from ZPL's compression (G-Y and g-z repeat counts, ","
// and "!" to fill a row with white or black, ":" to repeat the row before), the print width the
// job sets (^PW), and the dots the printer puts on the label as a PNG image. The tests read the
// ZPL of the CUPS sample Zebra driver with it, and the stand-in's demo label printer shows its
// jobs with it.
// Thread contract: plain functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::standin {

struct ZplGraphic {
  int bytes_per_row = 0;
  std::vector<std::vector<bool>> rows;  // true: a black dot; 8 * bytes_per_row dots a row

  [[nodiscard]] int height() const { return static_cast<int>(rows.size()); }
  [[nodiscard]] bool black(int x, int y) const { return rows.at(y).at(x); }
};

// The graphic, or nullopt when the job holds none or its data does not decode to the size it
// states.
[[nodiscard]] std::optional<ZplGraphic> decode_zpl_graphic(std::string_view zpl);

// The first print width (^PWn, in dots) of the job; nullopt when it sets none.
[[nodiscard]] std::optional<int> zpl_print_width(std::string_view zpl);

// A job's label as the printer shows it: the graphic's dots, `width` dots across (the graphic's
// own 8 * bytes_per_row when `width` is not between 1 and that), black on white.
struct PrintedImage {
  int width = 0;
  int height = 0;
  std::string png;  // 8-bit grey
};
[[nodiscard]] std::expected<PrintedImage, std::string> zpl_graphic_png(const ZplGraphic& graphic,
                                                                       int width);

}  // namespace orvik::standin
