/*
 * Implements the spooler's printer-independent rules and the two non-virtual LabelSpooler methods.
 * Both methods go through prepare_label_page, so the page that is reported or printed comes from a
 * single driver answer. print_label validates the raster and dots before the spooler is contacted
 * at all.
 */
#include "platform/label_spooler.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace orvik::platform {

bool windows_port_asks_for_file(std::string_view port) {
  static constexpr std::array<std::string_view, 2> kFilePorts = {"PORTPROMPT:", "FILE:"};
  for (const auto file_port : kFilePorts) {
    // Lengths must match before letters are compared, so "PORTPROMPT: " with a trailing space or
    // "PORTPROMPT" without the colon is rejected.
    if (port.size() != file_port.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < port.size() && same; ++i) {
      char c = port[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == file_port[i];
    }
    if (same) return true;
  }
  return false;
}

int nearest_source(int target, int target_count, int source_count) {
  if (target_count <= 0 || source_count <= 0) return 0;
  // The dot's centre in source pixels is (target + 0.5) * source_count / target_count, kept in
  // integers as (2t+1)*s / (2T) and in 64 bits against overflow. For example, 2 dots over 3 pixels
  // give 1*3/4 = 0 and 3*3/4 = 2.
  const std::int64_t centre = (2 * std::int64_t{target} + 1) * source_count;
  // The clamp keeps a target outside [0, target_count) on a real pixel.
  return static_cast<int>(
      std::clamp<std::int64_t>(centre / (2 * std::int64_t{target_count}), 0, source_count - 1));
}

std::optional<SpoolerError> label_raster_problem(const LabelRaster& image, LabelDots dots) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return SpoolerError{SpoolerError::Kind::kImageNotTaken, "not an RGB image of its stated size"};
  }
  if (!is_label_dots(dots)) {
    return SpoolerError{SpoolerError::Kind::kImageNotTaken, "not a label's size in dots"};
  }
  return std::nullopt;
}

std::expected<LabelPage, SpoolerError> LabelSpooler::label_page(std::string_view queue,
                                                                int width_mm, int height_mm) const {
  auto prepared = prepare_label_page(queue, width_mm, height_mm);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return (*prepared)->page();
}

std::expected<std::int64_t, SpoolerError> LabelSpooler::print_label(std::string_view queue,
                                                                    std::string_view document,
                                                                    int width_mm, int height_mm,
                                                                    const LabelRaster& image,
                                                                    LabelDots dots) const {
  // Checked first, so a malformed image or size never opens a spooler connection.
  if (auto problem = label_raster_problem(image, dots)) return std::unexpected(std::move(*problem));
  auto prepared = prepare_label_page(queue, width_mm, height_mm);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return (*prepared)->print(document, image, dots);
}

bool is_label_dots(LabelDots dots) {
  // 100 mm, the longest side of a label, at the highest resolution, rounded up.
  constexpr int kLongestSide = (kMaxDeviceDpi * 1000 + 253) / 254;
  return dots.width >= 1 && dots.height >= 1 && dots.width <= kLongestSide &&
         dots.height <= kLongestSide;
}

std::vector<std::uint8_t> bitmap_rows(const LabelRaster& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  const auto width = static_cast<std::size_t>(image.width);
  const auto height = static_cast<std::size_t>(image.height);
  if (image.rgb.size() != width * height * 3) return {};
  // Rounds 3*width up to a multiple of 4: width 799 gives 2397, padded to 2400.
  const std::size_t stride = (3 * width + 3) / 4 * 4;
  std::vector<std::uint8_t> rows(stride * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* dot = image.rgb.data() + y * width * 3;
    std::uint8_t* out = rows.data() + y * stride;
    for (std::size_t x = 0; x < width; ++x, dot += 3, out += 3) {
      // The bitmap wants blue first, so the red and blue bytes swap places.
      out[0] = dot[2];
      out[1] = dot[1];
      out[2] = dot[0];
    }
  }
  return rows;
}

}  // namespace orvik::platform
