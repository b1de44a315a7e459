#pragma once

// PNG files made in memory for tests of label images.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvik::testing {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// An 8-bit RGBA PNG of `width` x `height` whose pixel (x, y) is `pixel(x, y)`; empty when libpng
// cannot write it.
inline std::vector<std::uint8_t> make_png(int width, int height,
                                          const std::function<Rgba(int, int)>& pixel) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba p = pixel(x, y);
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
      rgba[at] = p.r;
      rgba[at + 1] = p.g;
      rgba[at + 2] = p.b;
      rgba[at + 3] = p.a;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

// One colour all over.
inline std::vector<std::uint8_t> make_plain_png(int width, int height, Rgba colour = {}) {
  return make_png(width, height, [colour](int, int) { return colour; });
}

// The chunks a PNG may carry that say how its samples map to light.
struct ColourChunks {
  std::optional<double> gamma;  // gAMA: the file gamma, 1.0 for linear samples, 0.45455 as sRGB
  bool srgb = false;            // sRGB
  bool chromaticities = false;  // cHRM, with the sRGB primaries
};

// A PNG of grey `samples`, written with libpng's full interface as encoders write them: one row
// (or `rows` rows of `samples.size() / rows` samples each, Adam7-interlaced when `interlaced`);
// `bit_depth` 8 or 16 per sample; `colour_type` PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA
// (opaque), PNG_COLOR_TYPE_RGB (each grey in all three channels) or PNG_COLOR_TYPE_PALETTE (8-bit
// indices into a palette of the greys, one row only); with the chunks of `chunks`. Empty when
// libpng cannot write it.
inline std::vector<std::uint8_t> make_grey_row_png(const std::vector<std::uint16_t>& samples,
                                                   int bit_depth, int colour_type,
                                                   const ColourChunks& chunks = {}, int rows = 1,
                                                   bool interlaced = false) {
  const bool palette = colour_type == PNG_COLOR_TYPE_PALETTE;
  const int channels = palette                                    ? 1
                       : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  std::vector<png_byte> row;
  std::vector<png_color> colours;
  const auto put = [&](std::uint16_t value) {
    if (bit_depth == 16) row.push_back(static_cast<png_byte>(value >> 8));
    row.push_back(static_cast<png_byte>(value & 0xff));
  };
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (palette) {
      const auto grey = static_cast<png_byte>(samples[i]);
      colours.push_back(png_color{grey, grey, grey});
      row.push_back(static_cast<png_byte>(i));
      continue;
    }
    const int colour_channels = channels == 2 ? 1 : channels;
    for (int c = 0; c < colour_channels; ++c) put(samples[i]);
    if (channels == 2) put(bit_depth == 16 ? 0xffff : 0xff);
  }
  std::vector<std::uint8_t> png;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  if (setjmp(png_jmpbuf(writer)) != 0) {
    png_destroy_write_struct(&writer, &info);
    return {};
  }
  png_set_write_fn(
      writer, &png,
      [](png_structp self, png_bytep data, png_size_t length) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(self));
        out->insert(out->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(writer, info, static_cast<png_uint_32>(samples.size() / rows),
               static_cast<png_uint_32>(rows), bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (palette) png_set_PLTE(writer, info, colours.data(), static_cast<int>(colours.size()));
  if (chunks.gamma) png_set_gAMA(writer, info, *chunks.gamma);
  if (chunks.srgb) png_set_sRGB(writer, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (chunks.chromaticities) {
    png_set_cHRM(writer, info, 0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
  }
  png_write_info(writer, info);
  std::vector<png_bytep> starts;
  for (int y = 0; y < rows; ++y) starts.push_back(row.data() + row.size() / rows * y);
  png_write_image(writer, starts.data());
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  return png;
}

}  // namespace orvik::testing
