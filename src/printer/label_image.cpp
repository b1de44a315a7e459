#include "printer/label_image.hpp"

#include <png.h>

#include <algorithm>
#include <vector>

namespace orvik::printer {
namespace {

constexpr std::size_t kSignatureBytes = 8;

struct ImageFreer {
  png_image* image;
  ~ImageFreer() { png_image_free(image); }
};

}  // namespace

std::optional<platform::LabelRaster> decode_label_png(std::span<const std::uint8_t> png) {
  if (png.size() < kSignatureBytes || png_sig_cmp(png.data(), 0, kSignatureBytes) != 0) {
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const ImageFreer freer{&image};
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  if (image.width < 1 || image.width > kMaxLabelImageSide || image.height < 1 ||
      image.height > kMaxLabelImageSide) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  // 16-bit samples without gamma information are taken as they are and only shortened to 8 bits;
  // libpng would otherwise take them as linear light and brighten every grey.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;

  platform::LabelRaster raster{.width = static_cast<int>(image.width),
                               .height = static_cast<int>(image.height)};
  raster.rgb.resize(static_cast<std::size_t>(raster.width) * raster.height * 3);
  auto out = raster.rgb.begin();
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const int alpha = rgba[i + 3];
    for (std::size_t channel = 0; channel < 3; ++channel) {
      *out++ = static_cast<std::uint8_t>((rgba[i + channel] * alpha + (255 - alpha) * 255) / 255);
    }
  }
  return raster;
}

platform::LabelRaster scale_nearest(const platform::LabelRaster& image, int width, int height) {
  platform::LabelRaster scaled{.width = width, .height = height};
  scaled.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  auto out = scaled.rgb.begin();
  for (int y = 0; y < height; ++y) {
    const auto source_y = static_cast<std::size_t>(
        std::min<long long>((2LL * y + 1) * image.height / (2LL * height), image.height - 1));
    for (int x = 0; x < width; ++x) {
      const auto source_x = static_cast<std::size_t>(
          std::min<long long>((2LL * x + 1) * image.width / (2LL * width), image.width - 1));
      const auto pixel = image.rgb.begin() + static_cast<std::ptrdiff_t>(
                                                 (source_y * image.width + source_x) * 3);
      out = std::copy(pixel, pixel + 3, out);
    }
  }
  return scaled;
}

}  // namespace orvik::printer
