/*
 * Checks decode_label_png and scale_nearest against PNGs built in memory: compositing over white
 * as the floor of the weighted sum, pixel placement, 16-bit samples shortened by 257 with no gamma
 * or colour chunk applied, an interlaced 16-bit image, refusal of non-PNG or cut input and of
 * sides past 4000 pixels, and nearest-pixel scaling. The images come from the fakes' make_png,
 * make_plain_png and make_grey_row_png, or from libpng's simplified writer, and every check reads
 * pixels back through the local pixel helper.
 */
#include "printer/label_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/png_images.hpp"

namespace orvik::printer {
namespace {

using orvik::testing::make_plain_png;
using orvik::testing::make_png;
using orvik::testing::Rgba;

// Reads the RGB triple at (x, y) from the row-major buffer of three bytes per pixel; the offset is
// computed in size_t rather than int.
std::array<int, 3> pixel(const platform::LabelRaster& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

// Each case is a 2 x 2 image of one colour, so reading pixel (1, 1) also shows that the last pixel
// of the buffer is written; in the last case green is (0*200 + 55*255)/255 = 55 and blue (255*200
// + 55*255)/255 = 255.
TEST(LabelImage, CompositesEachPixelOverWhitePaper) {
  struct Case {
    Rgba in;
    std::array<int, 3> out;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 128}, {127, 127, 127}},     // (0*128 + 127*255)/255
      {{0, 0, 0, 255}, {0, 0, 0}},           // opaque stays
      {{0, 0, 0, 0}, {255, 255, 255}},       // transparent is paper
      {{200, 100, 50, 255}, {200, 100, 50}}, // colours kept channel by channel
      {{10, 20, 30, 1}, {254, 254, 254}},    // (10 + 254*255)/255 = 254, rounded down
      {{100, 0, 255, 200}, {133, 55, 255}},  // (100*200 + 55*255)/255 = 133.4
  };
  for (const auto& c : cases) {
    const auto png = make_plain_png(2, 2, c.in);
    ASSERT_FALSE(png.empty());
    const auto image = decode_label_png(png);
    // The cases carry no names, so the input colour and alpha are printed on failure.
    ASSERT_TRUE(image) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b) << " a" << int(c.in.a);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(pixel(*image, 1, 1), c.out)
        << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b) << " a" << int(c.in.a);
  }
}

TEST(LabelImage, KeepsEveryPixelInItsPlace) {
  // Red x*30 and green y*50 reach at most 180 and 200, within a byte, and differ at every position
  // of the 7 x 5 image, so a swapped, transposed or shifted row shows as a wrong pixel; blue 9
  // checks the third channel.
  const auto png = make_png(7, 5, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 50), 9, 255};
  });
  const auto image = decode_label_png(png);
  ASSERT_TRUE(image);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(pixel(*image, x, y), (std::array<int, 3>{x * 30, y * 50, 9})) << x << "," << y;
    }
  }
}

TEST(LabelImage, NormalisesSixteenBitImagesToEightBits) {
  const std::vector<std::uint16_t> gray = {0, 65535, 0, 65535};
  // Writes a 2 x 2 16-bit linear grey PNG with libpng's simplified API: the first call with a null
  // buffer only reports the size needed, the second writes into the vector, which is then cut to
  // the size actually written.
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = 2;
  out.height = 2;
  out.format = PNG_FORMAT_LINEAR_Y;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&out, nullptr, &size, 0, gray.data(), 0, nullptr));
  std::vector<std::uint8_t> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&out, png.data(), &size, 0, gray.data(), 0, nullptr));
  png.resize(size);
  const auto image = decode_label_png(png);
  ASSERT_TRUE(image);
  // Full scale 65535 must come out as 255 in all three channels, and 0 as 0.
  EXPECT_EQ(pixel(*image, 0, 0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(*image, 1, 0), (std::array<int, 3>{255, 255, 255}));
}

TEST(LabelImage, ShortensSixteenBitSamplesWithoutGammaAsTheyAre) {
  // k x 257 is the 16-bit form of the 8-bit k; the greys must not come out brightened.
  const std::vector<std::uint16_t> row = {0, 64 * 257, 128 * 257, 200 * 257, 65535};
  // One row of 16-bit grey with no gamma chunk, as encoders that know nothing of gamma write it.
  const auto png = testing::make_grey_row_png(row, 16, PNG_COLOR_TYPE_GRAY);
  ASSERT_FALSE(png.empty());
  const auto image = decode_label_png(png);
  ASSERT_TRUE(image);
  for (int x = 0; x < static_cast<int>(row.size()); ++x) {
    // Integer division recovers k exactly, e.g. 128*257/257 = 128 and 65535/257 = 255.
    const int grey = row[static_cast<std::size_t>(x)] / 257;
    EXPECT_EQ(pixel(*image, x, 0), (std::array<int, 3>{grey, grey, grey})) << x;
  }
}

// Every case writes the same row of six greys with a different depth, colour type and gAMA, sRGB
// or cHRM chunks, and each must decode to the samples unchanged, so any colour conversion in the
// decoder shows up as a mismatch.
TEST(LabelImage, TakesEverySampleAsItIsWhateverGammaOrColourSpaceTheFileNames) {
  using orvik::testing::ColourChunks;
  using orvik::testing::make_grey_row_png;
  // The greys as 8-bit samples; 16-bit rows carry k x 257, the 16-bit form of k.
  const std::vector<std::uint16_t> greys = {0, 64, 128, 186, 200, 255};
  const ColourChunks linear{.gamma = 1.0};
  const struct Case {
    std::string what;
    int bit_depth;
    int colour_type;
    ColourChunks chunks;
  } cases[] = {
      {"8-bit grey, linear gAMA", 8, PNG_COLOR_TYPE_GRAY, linear},
      {"8-bit grey, gAMA 1/2.2", 8, PNG_COLOR_TYPE_GRAY, {.gamma = 0.45455}},
      {"8-bit grey, sRGB", 8, PNG_COLOR_TYPE_GRAY, {.srgb = true}},
      {"8-bit grey and alpha, linear gAMA", 8, PNG_COLOR_TYPE_GRAY_ALPHA, linear},
      {"8-bit RGB, linear gAMA and cHRM",
       8,
       PNG_COLOR_TYPE_RGB,
       {.gamma = 1.0, .chromaticities = true}},
      {"8-bit RGB, cHRM", 8, PNG_COLOR_TYPE_RGB, {.chromaticities = true}},
      {"a palette, linear gAMA", 8, PNG_COLOR_TYPE_PALETTE, linear},
      {"16-bit grey, linear gAMA", 16, PNG_COLOR_TYPE_GRAY, linear},
      {"16-bit grey, sRGB", 16, PNG_COLOR_TYPE_GRAY, {.srgb = true}},
      {"16-bit RGB, linear gAMA and cHRM",
       16,
       PNG_COLOR_TYPE_RGB,
       {.gamma = 1.0, .chromaticities = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint16_t> samples = greys;
    if (c.bit_depth == 16) {
      // The 16-bit cases carry k*257, e.g. 186 becomes 47802.
      for (auto& sample : samples) sample = static_cast<std::uint16_t>(sample * 257);
    }
    const auto png = make_grey_row_png(samples, c.bit_depth, c.colour_type, c.chunks);
    ASSERT_FALSE(png.empty());
    const auto image = decode_label_png(png);
    ASSERT_TRUE(image);
    for (int x = 0; x < static_cast<int>(greys.size()); ++x) {
      const int grey = greys[static_cast<std::size_t>(x)];
      EXPECT_EQ(pixel(*image, x, 0), (std::array<int, 3>{grey, grey, grey})) << "sample " << grey;
    }
  }
}

TEST(LabelImage, ReadsAnInterlacedSixteenBitImageRowByRow) {
  // 37 x 23 greys of k x 257 and a little (each rounds to k), Adam7-interlaced; libpng's simplified
  // reader put such an image's pixels out of place.
  constexpr int kWidth = 37;
  constexpr int kHeight = 23;
  std::vector<std::uint16_t> samples;
  std::vector<int> greys;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    // 89 and 256 share no factor, so grey steps through all 256 values in every run of 256 pixels
    // and neighbours differ, exposing any pixel that lands in the wrong place.
    const int grey = (i * 89) % 256;
    // The offsets stay below half of 257, so rounding a sample to 8 bits still gives grey; the
    // clamp keeps 0 - 45 and 255*257 + 45 inside 0..65535.
    const int offset = (i % 7) * 15 - 45;  // -45 to 45
    greys.push_back(grey);
    samples.push_back(static_cast<std::uint16_t>(std::clamp(grey * 257 + offset, 0, 65535)));
  }
  const auto png = orvik::testing::make_grey_row_png(samples, 16, PNG_COLOR_TYPE_GRAY, {}, kHeight,
                                                     /*interlaced=*/true);
  ASSERT_FALSE(png.empty());
  const auto image = decode_label_png(png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, kWidth);
  ASSERT_EQ(image->height, kHeight);
  // Only the first five mismatches are reported one by one, so a scrambled image does not flood
  // the log; the total is checked after the loop.
  int differing = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int grey = greys[static_cast<std::size_t>(y * kWidth + x)];
      if (pixel(*image, x, y) != std::array<int, 3>{grey, grey, grey} && ++differing <= 5) {
        ADD_FAILURE() << x << "," << y << " is " << pixel(*image, x, y)[0] << ", not " << grey;
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

// The 4001-pixel cases are refused on the header alone; 4000 on either side is the largest size
// accepted.
TEST(LabelImage, RefusesWhatIsNoLabelImage) {
  const auto good = make_plain_png(3, 3);
  auto truncated = good;
  // Half of a valid file keeps the signature and header but loses image data, so decoding fails
  // part-way.
  truncated.resize(truncated.size() / 2);
  auto bad_signature = good;
  // Only the second signature byte changes; the rest of the file stays valid.
  bad_signature[1] = 'Q';
  const std::string text = "not a png at all";
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"signature alone", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)},
      {"a changed signature", bad_signature},
      {"a cut file", truncated},
      {"4001 pixels wide", make_plain_png(4001, 1)},
      {"4001 pixels high", make_plain_png(1, 4001)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_label_png(c.bytes)) << c.name;
  EXPECT_TRUE(decode_label_png(make_plain_png(4000, 1)));
  EXPECT_TRUE(decode_label_png(make_plain_png(1, 4000)));
}

// Source pixel (x, y) has red 10x + y, so the red channel names the source column and row.
TEST(LabelImage, ScalesByTheNearestPixel) {
  const auto image = decode_label_png(make_png(3, 2, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(10 * x + y), 0, 0, 255};
  }));
  ASSERT_TRUE(image);
  const auto doubled = scale_nearest(*image, 6, 3);
  ASSERT_EQ(doubled.width, 6);
  ASSERT_EQ(doubled.height, 3);
  ASSERT_EQ(doubled.rgb.size(), 6u * 3 * 3);
  // Across: each source column twice. Down: rows 0, 1, 1 (the centres 0.33, 1, 1.67 of 2 rows).
  const int expected_rows[3] = {0, 1, 1};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) {
      // x / 2 is the source column: six target columns over three source columns take each source
      // column twice.
      EXPECT_EQ(pixel(doubled, x, y)[0], 10 * (x / 2) + expected_rows[y]) << x << "," << y;
    }
  }
  // Scaling to the image's own size must return it unchanged, each target centre falling on its
  // own source pixel.
  EXPECT_EQ(scale_nearest(*image, 3, 2), *image);
}

}  // namespace
}  // namespace orvik::printer
