#pragma once

// PNG files made in memory for tests of label images.

#include <png.h>

#include <cstdint>
#include <functional>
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

}  // namespace orvik::testing
