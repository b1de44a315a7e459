#include "printer/label_image.hpp"

#include <png.h>

#include <cstring>
#include <vector>

namespace orvik::printer {
namespace {

constexpr std::size_t kSignatureBytes = 8;

// Chunks libpng is told to skip unread: those that say how samples map to light (a label's
// samples are printed as they are written, whatever gamma or colour profile the file names) and
// texts (nothing of them is printed, so nothing of them is decompressed). Five bytes a name.
constexpr png_byte kSkippedChunks[] = "gAMA\0sRGB\0iCCP\0cHRM\0cICP\0mDCv\0cLLi\0tEXt\0zTXt\0iTXt";
constexpr int kSkippedChunkCount = static_cast<int>(sizeof(kSkippedChunks) / 5);

// The PNG's bytes not yet handed to libpng.
struct Source {
  const std::uint8_t* next = nullptr;
  std::size_t left = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->left) png_error(png, "the file ends early");
  std::memcpy(out, source->next, length);
  source->next += length;
  source->left -= length;
}

// libpng's failures go back to the setjmp of the reading step, without a word on standard error.
[[noreturn]] void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The two steps that call into libpng each hold a setjmp, and nothing with a destructor lives in
// their frames: a failure jumps back over libpng's C frames alone.

// Reads the header and sets the transformations that make every pixel 8-bit RGBA: palettes and
// grey expanded, transparency made alpha, 16-bit samples scaled to 8, opaque alpha added. No
// gamma transformation is set, so samples keep their values. False on a failure, or a side above
// kMaxLabelImageSide (refused before any pixel is decoded).
bool read_header(Reader& reader, png_uint_32& width, png_uint_32& height) {
  png_structp png = reader.png;
  png_infop info = reader.info;
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_user_limits(png, kMaxLabelImageSide, kMaxLabelImageSide);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (width < 1 || width > kMaxLabelImageSide || height < 1 || height > kMaxLabelImageSide) {
    return false;
  }
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return png_get_bit_depth(png, info) == 8 && png_get_channels(png, info) == 4 &&
         png_get_rowbytes(png, info) == std::size_t{width} * 4;
}

bool read_pixels(Reader& reader, png_bytepp rows) {
  png_structp png = reader.png;
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_image(png, rows);
  return true;
}

}  // namespace

std::optional<platform::LabelRaster> decode_label_png(std::span<const std::uint8_t> png) {
  if (png.size() < kSignatureBytes || png_sig_cmp(png.data(), 0, kSignatureBytes) != 0) {
    return std::nullopt;
  }
  Reader reader;
  if (!reader.png || !reader.info) return std::nullopt;
  Source source{.next = png.data(), .left = png.size()};
  png_set_read_fn(reader.png, &source, read_bytes);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  if (!read_header(reader, width, height)) return std::nullopt;

  // At most 4000 x 4000 pixels of 4 bytes.
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::uint8_t> rgba(stride * height);
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = rgba.data() + y * stride;
  if (!read_pixels(reader, rows.data())) return std::nullopt;

  platform::LabelRaster raster{.width = static_cast<int>(width),
                               .height = static_cast<int>(height)};
  raster.rgb.resize(std::size_t{width} * height * 3);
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
  scaled.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  auto out = scaled.rgb.begin();
  for (int y = 0; y < height; ++y) {
    const auto source_y =
        static_cast<std::size_t>(platform::nearest_source(y, height, image.height));
    for (int x = 0; x < width; ++x) {
      const auto source_x =
          static_cast<std::size_t>(platform::nearest_source(x, width, image.width));
      const auto pixel = image.rgb.begin() + static_cast<std::ptrdiff_t>(
                                                 (source_y * image.width + source_x) * 3);
      out = std::copy(pixel, pixel + 3, out);
    }
  }
  return scaled;
}

}  // namespace orvik::printer
