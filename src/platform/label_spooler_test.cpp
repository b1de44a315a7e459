// The Windows spooler's rules that need no printer: which ports ask for a file, and the label's
// dots as the rows of a 24-bit bitmap handed to the driver.

#include "platform/label_spooler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::platform {
namespace {

TEST(WindowsSpoolerRulesTest, PortsThatAskForAFile) {
  const struct {
    std::string port;
    bool asks;
  } cases[] = {
      {"PORTPROMPT:", true},
      {"portprompt:", true},
      {"PortPrompt:", true},
      {"FILE:", true},
      {"file:", true},
      {"PORTPROMPT", false},
      {"PORTPROMPT: ", false},
      {"USB001", false},
      {"IP_192.0.2.7", false},
      {"LPT1:", false},
      {"nul:", false},
      {"", false},
      {"C:\\labels\\out.prn", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_port_asks_for_file(c.port), c.asks) << '"' << c.port << '"';
  }
}

TEST(WindowsSpoolerRulesTest, BitmapRowsAreBlueGreenRedPaddedToFourBytes) {
  // Two rows of one dot: 3 bytes and a zero pad each.
  const LabelRaster one_wide{.width = 1, .height = 2, .rgb = {10, 20, 30, 40, 50, 60}};
  EXPECT_EQ(bitmap_rows(one_wide), (std::vector<std::uint8_t>{30, 20, 10, 0, 60, 50, 40, 0}));

  // Rows of 3 dots (9 bytes) pad to 12; rows stay top to bottom.
  LabelRaster three_wide{.width = 3, .height = 2};
  for (int i = 0; i < 18; ++i) three_wide.rgb.push_back(static_cast<std::uint8_t>(i + 1));
  EXPECT_EQ(bitmap_rows(three_wide),
            (std::vector<std::uint8_t>{3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0,  //
                                       12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0}));

  // Four dots make 12 bytes: no padding. The label's own width at 203 dpi pads by 3.
  const LabelRaster four_wide{.width = 4, .height = 1, .rgb = std::vector<std::uint8_t>(12, 255)};
  EXPECT_EQ(bitmap_rows(four_wide).size(), 12u);
  const LabelRaster label{
      .width = 799, .height = 559, .rgb = std::vector<std::uint8_t>(799u * 559u * 3u, 255)};
  EXPECT_EQ(bitmap_rows(label).size(), 2400u * 559u);
}

TEST(WindowsSpoolerRulesTest, NoRowsForAnImageThatIsNotItsStatedSize) {
  const LabelRaster cases[] = {
      {.width = 0, .height = 1, .rgb = {}},           {.width = 1, .height = 0, .rgb = {}},
      {.width = -1, .height = -1, .rgb = {1, 2, 3}},  {.width = 2, .height = 1, .rgb = {1, 2, 3}},
      {.width = 1, .height = 1, .rgb = {1, 2, 3, 4}},
  };
  for (const auto& image : cases) {
    EXPECT_TRUE(bitmap_rows(image).empty())
        << image.width << "x" << image.height << " with " << image.rgb.size() << " bytes";
  }
}

}  // namespace
}  // namespace orvik::platform
