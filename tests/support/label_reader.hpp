#pragma once

// Reading printed labels back in tests: a PNG decoded to grey pixels (libpng), and a Code 128 bar
// code read across one row of pixels, with the symbol table of its own so that it checks an
// encoder rather than repeats it.
// Thread contract: plain functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row after row, 0 black to 255 white

  [[nodiscard]] bool dark(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)] < 128;
  }
};

// The image of PNG bytes in 8-bit grey, whatever the PNG's own format.
[[nodiscard]] std::expected<GreyImage, std::string> read_png_grey(std::string_view png);

// Bar and space widths of Code 128 symbol `value`: six for 0 to 105, seven for the stop symbol
// (106).
[[nodiscard]] std::string_view code128_widths(int value);

// A Code 128 bar code read across row `y`: the first dark pixel to the last, every bar and space a
// whole number of equal modules, symbols of the table ending with the stop symbol.
struct BarcodeRow {
  std::vector<int> values;  // start symbol to stop symbol
  int module = 0;           // dots per module
  int left = 0;             // the first dark column
  int right = 0;            // one past the last dark column
};
[[nodiscard]] std::expected<BarcodeRow, std::string> read_code128_row(const GreyImage& image,
                                                                      int y);

// The digits of GS1-128 symbol values in code set C: start C, FNC1, digit pairs, a check symbol
// that must match, stop.
[[nodiscard]] std::expected<std::string, std::string> gs1_128_digits(std::span<const int> values);

}  // namespace orvik::testing
