/*
 * Decodes a PNG into 8-bit grey pixels with libpng's simplified API, reads a Code 128 bar code
 * along one pixel row, and turns GS1-128 code set C values into digits. read_code128_row uses
 * GreyImage::dark to split the row into alternating dark and light runs, scales the runs to module
 * widths, and matches each group against kWidths. gs1_128_digits then takes the resulting values,
 * checks the framing symbols and the modulo-103 check sum, and expands each digit-pair value.
 * code128_widths gives out the same table by symbol value.
 */
#include "support/label_reader.hpp"

#include <png.h>

#include <array>

namespace orvik::testing {
namespace {

// Indexed by symbol value, 0 to 106. Each entry lists bar and space widths in modules: six per
// symbol, and seven for the stop entry at index kStop. read_code128_row finds values by searching
// this table for a matching pattern.
constexpr std::array<std::string_view, 107> kWidths = {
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
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

constexpr int kStartC = 105;
constexpr int kFnc1 = 102;
constexpr int kStop = 106;

}  // namespace

std::expected<GreyImage, std::string> read_png_grey(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The begin call reads only the header, filling in width, height and the file's own format. On
  // failure, libpng puts its reason in image.message.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::unexpected(std::string("not a PNG: ") + image.message);
  }
  // Setting the format after the header is read asks libpng to convert whatever the file holds to
  // one grey byte per pixel. PNG_IMAGE_SIZE then sizes the buffer for that format.
  image.format = PNG_FORMAT_GRAY;
  GreyImage grey{.width = static_cast<int>(image.width),
                 .height = static_cast<int>(image.height),
                 .pixels = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 packs the rows back to back, which is the layout GreyImage::dark indexes
  // into. The message is copied before png_image_free releases libpng's state.
  if (!png_image_finish_read(&image, nullptr, grey.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("the PNG does not decode: " + message);
  }
  return grey;
}

// Values outside 0 to 106 give an empty view rather than indexing past the table.
std::string_view code128_widths(int value) {
  return value >= 0 && value <= kStop ? kWidths[static_cast<std::size_t>(value)]
                                      : std::string_view();
}

std::expected<BarcodeRow, std::string> read_code128_row(const GreyImage& image, int y) {
  if (y < 0 || y >= image.height) return std::unexpected("the row is outside the image");
  // left stays -1 until the first dark pixel, so leading light pixels are skipped and never start
  // a run.
  BarcodeRow row{.left = -1};
  std::vector<int> runs;  // dark first, alternating
  for (int x = 0; x < image.width; ++x) {
    const bool dark = image.dark(x, y);
    if (row.left < 0) {
      if (!dark) continue;
      row.left = x;
      runs.push_back(0);
    }
    // Even indices hold dark runs and odd ones light runs. With an even count the last run is
    // light, so a dark pixel opens a new run, and the reverse. Example: pixels dark, dark, light
    // give runs {2, 1}.
    if (dark == (runs.size() % 2 == 0)) runs.push_back(0);  // the colour changed
    ++runs.back();
    // right tracks one past the last dark pixel, so trailing light pixels fall outside the
    // measured width.
    if (dark) row.right = x + 1;
  }
  if (row.left < 0) return std::unexpected("the row has no bars");
  // Trailing light pixels leave a light run at the end. Dropping it makes the sequence start and
  // end with a bar.
  if (runs.size() % 2 == 0) runs.pop_back();  // the light run after the last bar
  if (runs.size() < 7 || (runs.size() - 7) % 6 != 0) {
    return std::unexpected("the row has " + std::to_string(runs.size()) +
                           " bars and spaces, not six per symbol and seven for the stop");
  }
  const std::size_t symbols = (runs.size() - 7) / 6;
  // Each six-run symbol spans 11 modules and the seven-run stop spans 13. With 31 runs, symbols is
  // 4 and modules is 57, so a bar code 114 dots wide has a module of 2 dots.
  const int modules = static_cast<int>(symbols) * 11 + 13;
  const int width = row.right - row.left;
  if (width % modules != 0) {
    return std::unexpected("the bar code's width " + std::to_string(width) +
                           " is not a whole number of its " + std::to_string(modules) + " modules");
  }
  row.module = width / modules;
  std::string widths;
  for (const int run : runs) {
    // Every run must be an exact multiple of the module and 1 to 4 modules wide. This keeps each
    // width a single digit from '1' to '4' for the table comparison.
    if (run % row.module != 0 || run / row.module < 1 || run / row.module > 4) {
      return std::unexpected("a bar or space of " + std::to_string(run) +
                             " dots is not 1 to 4 modules of " + std::to_string(row.module));
    }
    widths.push_back(static_cast<char>('0' + run / row.module));
  }
  // The loop runs symbols + 1 times. The last pass reads seven widths, for the stop symbol at
  // offset symbols * 6.
  for (std::size_t symbol = 0; symbol <= symbols; ++symbol) {
    const std::string_view pattern =
        std::string_view(widths).substr(symbol * 6, symbol == symbols ? 7 : 6);
    int found = -1;
    for (int value = 0; value <= kStop; ++value) {
      if (kWidths[static_cast<std::size_t>(value)] == pattern) found = value;
    }
    // The stop pattern is accepted only in the last position, and any other value only before it.
    if (found < 0 || (symbol == symbols) != (found == kStop)) {
      return std::unexpected("symbol " + std::to_string(symbol) + " (" + std::string(pattern) +
                             ") is not in the table where it stands");
    }
    row.values.push_back(found);
  }
  return row;
}

std::expected<std::string, std::string> gs1_128_digits(std::span<const int> values) {
  // At least four values are needed: start C, FNC1, the check and the stop, with the digit pairs
  // between FNC1 and the check.
  if (values.size() < 4 || values[0] != kStartC || values[1] != kFnc1 || values.back() != kStop) {
    return std::unexpected("not start C, FNC1, ..., stop");
  }
  // The sum weights the start symbol by 1 and the value at position i by i, up to but not
  // including the check symbol. Example: 105, 102, 12, check, stop gives 105 + 102 + 24 = 231, and
  // 231 mod 103 = 25 must be the check.
  long check = values[0];
  std::string digits;
  for (std::size_t i = 1; i + 2 < values.size(); ++i) {
    check += static_cast<long>(i) * values[i];
    // FNC1 counts in the sum but yields no digits.
    if (i == 1) continue;
    if (values[i] > 99) return std::unexpected("a symbol other than a digit pair");
    // A value from 0 to 99 becomes two digits, so 7 gives "07".
    digits.push_back(static_cast<char>('0' + values[i] / 10));
    digits.push_back(static_cast<char>('0' + values[i] % 10));
  }
  if (check % 103 != values[values.size() - 2]) return std::unexpected("the check symbol is wrong");
  return digits;
}

}  // namespace orvik::testing
