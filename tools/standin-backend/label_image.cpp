/*
 * Renders the box label as an 8-bit grey PNG. render_label_png checks the content and turns "00"
 * plus the SSCC into Code 128 modules. It sizes a white Raster from the label's millimetres at its
 * dpi, draws the text lines from the top margin down and centres the SSCC's human text against the
 * bottom margin. The bars stretch over the height left between the two, and encode_grey_png passes
 * the raster to libpng's simplified write API.
 */
#include "label_image.hpp"

#include <png.h>

#include <algorithm>
#include <cstdint>

#include "code128.hpp"
#include "label_font.hpp"
#include "sscc.hpp"

namespace orvik::standin {
namespace {

constexpr std::uint8_t kWhite = 255;
constexpr std::uint8_t kBlack = 0;
constexpr int kMarginMm = 3;
// Tenths of a millimetre: the font's cap height and the target module width.
constexpr int kTextHeightTenths = 25;
constexpr int kModuleTenths = 5;

// A grey raster, white to begin with.
class Raster {
 public:
  Raster(int width, int height)
      : width_(width),
        height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), kWhite) {}

  // Blackens the rectangle, clipped to the raster.
  void fill(int x, int y, int width, int height) {
    // Clipping keeps writes inside pixels_: fill(-2, 0, 5, 1) blackens only columns 0 to 2 of row
    // 0, and a rectangle wholly outside the raster changes nothing.
    const int left = std::max(x, 0);
    const int right = std::min(x + width, width_);
    for (int row = std::max(y, 0); row < std::min(y + height, height_); ++row) {
      for (int column = left; column < right; ++column) {
        pixels_[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(column)] = kBlack;
      }
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

// The font's scale: each font dot is scale x scale dots.
int text_scale(int dpi) {
  // The cap height in dots, rounded to the nearest, is shared over the glyph's seven rows: at 203
  // dpi (5075 + 127) / 254 = 20, then (20 + 3) / 7 = 3, so each font dot is 3 by 3.
  const int cap_height = (dpi * kTextHeightTenths + 127) / 254;
  return std::max(1, (cap_height + kGlyphRows / 2) / kGlyphRows);
}

int advance(int scale) { return (kGlyphColumns + 1) * scale; }

void draw_text(Raster& raster, int x, int y, int scale, std::string_view text) {
  for (const char c : text) {
    for (int row = 0; row < kGlyphRows; ++row) {
      for (int column = 0; column < kGlyphColumns; ++column) {
        if (glyph_dot(c, row, column)) {
          raster.fill(x + column * scale, y + row * scale, scale, scale);
        }
      }
    }
    x += advance(scale);
  }
}

// `text` cut to `fits` characters, its end marked with "..." when cut.
std::string cut_to(std::string_view text, std::size_t fits) {
  if (text.size() <= fits) return std::string(text);
  // With room for three or fewer characters no ellipsis fits, so the text is only cut; "ABCDEFG"
  // at 5 gives "AB...".
  if (fits <= 3) return std::string(text.substr(0, fits));
  return std::string(text.substr(0, fits - 3)) + "...";
}

std::expected<std::string, std::string> encode_png(const Raster& raster) {
  return encode_grey_png(raster.width(), raster.height(), raster.pixels());
}

}  // namespace

std::expected<std::string, std::string> encode_grey_png(int width, int height,
                                                        std::span<const std::uint8_t> pixels) {
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::unexpected("the image's size does not match its pixels");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer, the first pass only reports in size how many bytes the PNG needs; the second
  // pass writes into a string of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    // The message is copied out before png_image_free releases the image.
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("the PNG size was not found: " + message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("the PNG was not written: " + message);
  }
  png_image_free(&image);
  bytes.resize(size);
  return bytes;
}

int label_dots(int dpi, int millimetres) { return (dpi * millimetres * 10 + 127) / 254; }

int label_module_dots(int dpi) {
  const int nearest = std::max(2, (dpi * kModuleTenths + 127) / 254);
  // Start C, FNC1, ten digit pairs, the check symbol, stop, and the quiet zones.
  const int modules = 13 * kCode128SymbolModules + 13 + 2 * kQuietZoneModules;
  // At 203 dpi, 0.5 mm rounds to 4 dots. With Code 128's 11-module symbols the bar code spans 13 *
  // 11 + 13 + 20 = 176 modules, and 799 / 176 = 4, so 4 dots are kept.
  return std::min(nearest, label_dots(dpi, kLabelWidthMm) / modules);
}

std::expected<std::string, std::string> render_label_png(const LabelContent& content) {
  if (content.dpi < kSmallestLabelDpi || content.dpi > kLargestLabelDpi) {
    return std::unexpected("the label's resolution is out of range");
  }
  // label_height_of gives 0 for any other size text, and this check turns that into an error.
  if (content.height_mm != 70 && content.height_mm != 50) {
    return std::unexpected("the label must be 70 or 50 mm high");
  }
  if (!is_valid_sscc(content.sscc)) return std::unexpected("the label's SSCC is not valid");
  // Application identifier 00 and the 18 digits make 20 digits, which are the ten pairs that
  // label_module_dots counts on.
  const auto values = gs1_128_values("00" + content.sscc);
  if (!values) return std::unexpected(values.error());
  const std::vector<bool> modules = code128_modules(*values);

  const int dpi = content.dpi;
  Raster raster(label_dots(dpi, kLabelWidthMm), label_dots(dpi, content.height_mm));
  const int margin = label_dots(dpi, kMarginMm);
  const int scale = text_scale(dpi);
  const int line_height = (kGlyphRows + 2) * scale;
  // At 203 dpi the label is 799 dots wide with 24-dot margins, so a line holds (799 - 48) / 18 =
  // 41 characters.
  const auto fits = static_cast<std::size_t>((raster.width() - 2 * margin) / advance(scale));

  int y = margin;
  for (const std::string& line : content.lines) {
    draw_text(raster, margin, y, scale, cut_to(line, fits));
    y += line_height;
  }

  const std::string human = sscc_human_text(content.sscc);
  const int human_y = raster.height() - margin - kGlyphRows * scale;
  // The last glyph's trailing blank column is left out so the text centres exactly: 3 characters
  // at scale 3 take 3 * 18 - 3 = 51 dots.
  const int human_width = static_cast<int>(human.size()) * advance(scale) - scale;
  draw_text(raster, (raster.width() - human_width) / 2, human_y, scale, human);

  const int module = label_module_dots(dpi);
  const int bars_top = y + margin;
  // Three font dots of space are left above the human text. At 203 dpi, 70 mm high, with three
  // lines: bars_top = 24 + 81 + 24 = 129 and human_y = 559 - 24 - 21 = 514, so the bars are 514 -
  // 9 - 129 = 376 dots high.
  const int bars_height = human_y - 3 * scale - bars_top;
  if (bars_height < margin) return std::unexpected("the label's text leaves no room for the bars");
  const int symbol_width = static_cast<int>(modules.size()) * module;
  int x = (raster.width() - symbol_width) / 2;
  for (const bool dark : modules) {
    if (dark) raster.fill(x, bars_top, module, bars_height);
    x += module;
  }
  return encode_png(raster);
}

std::string label_size_text(int height_mm) { return "100x" + std::to_string(height_mm); }

int label_height_of(std::string_view size_text) {
  if (size_text == "100x70") return 70;
  if (size_text == "100x50") return 50;
  return 0;
}

}  // namespace orvik::standin
