#pragma once

// The stand-in's box label as a PNG image: white, 100 mm wide and 70 or 50 mm high at the
// printer's resolution, with a few lines of box text at the top, the SSCC as a GS1-128 bar code
// (application identifier 00) and its text below the bar code. The same content always gives the
// same bytes.
// Thread contract: plain functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::standin {

inline constexpr int kLabelWidthMm = 100;
inline constexpr int kSmallestLabelDpi = 100;
inline constexpr int kLargestLabelDpi = 600;
// Modules of light space on each side of the bar code.
inline constexpr int kQuietZoneModules = 10;

struct LabelContent {
  std::string sscc;                // 18 digits with a valid check digit
  std::vector<std::string> lines;  // drawn above the bar code; cut to the label's width
  int dpi = 203;                   // kSmallestLabelDpi to kLargestLabelDpi
  int height_mm = 70;              // 70 or 50
};

// Dots in `millimetres` at `dpi`, rounded to the nearest: 799 for 100 mm at 203 dpi.
[[nodiscard]] int label_dots(int dpi, int millimetres);

// The bar code's module width in dots at `dpi`: the nearest to 0.5 mm, at least 2, and no wider
// than lets the bar code with its quiet zones fit the label's width.
[[nodiscard]] int label_module_dots(int dpi);

// The PNG (8-bit grey) of the label; the error says what is wrong with the content or the
// encoding.
[[nodiscard]] std::expected<std::string, std::string> render_label_png(const LabelContent& content);

// An 8-bit grey PNG of `pixels` (`width` * `height` bytes, row by row, 0 black, 255 white).
[[nodiscard]] std::expected<std::string, std::string> encode_grey_png(
    int width, int height, std::span<const std::uint8_t> pixels);

// The label size text ("100x70", "100x50") of a height, and the height of a text; 0 for another.
[[nodiscard]] std::string label_size_text(int height_mm);
[[nodiscard]] int label_height_of(std::string_view size_text);

}  // namespace orvik::standin
