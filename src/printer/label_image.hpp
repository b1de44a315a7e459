#pragma once

// A label image as it reaches the printer: PNG decoded to 8-bit colour, sample for sample (no
// gamma or colour profile of the file is applied; 16-bit samples are scaled to 8), and composited
// over white paper; and its scaling to a page's dots, as the spooler does it.
// Thread contract: pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/label_spooler.hpp"

namespace orvik::printer {

inline constexpr int kMaxLabelImageSide = 4000;

// The PNG `png` as RGB over white: each channel C of a pixel with alpha A becomes
// (C*A + (255-A)*255)/255, rounded down. Nullopt unless `png` starts with the PNG signature, libpng
// decodes it, and both sides are 1 to kMaxLabelImageSide pixels (checked from the header, before
// any pixel is decoded).
[[nodiscard]] std::optional<platform::LabelRaster> decode_label_png(
    std::span<const std::uint8_t> png);

// `image` scaled to `width` x `height` by the nearest pixel (each target pixel takes the source
// pixel under its centre, platform::nearest_source): what the spooler prints for a page of that
// many dots.
[[nodiscard]] platform::LabelRaster scale_nearest(const platform::LabelRaster& image, int width,
                                                  int height);

}  // namespace orvik::printer
