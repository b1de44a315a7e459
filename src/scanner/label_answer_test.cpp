/*
 * Tests the label answer checks in three parts. It checks the size predicted from base64 text, the
 * exact size limit with refusal before any decoding, and a table of answers refused for their
 * checksum or for text that is not strict standard base64.
 */
#include "scanner/label_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

std::string base64_of(const std::string& bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(LabelAnswer, TheDecodedSizeIsKnownFromTheTextAlone) {
  // Inputs of 0 to 5 bytes give encodings with no padding, one '=' and two '='.
  for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "abcde"}) {
    EXPECT_EQ(base64_decoded_size(base64_of(bytes)), bytes.size()) << bytes;
  }
  // Three characters are not a multiple of 4, so no size can be given.
  EXPECT_EQ(base64_decoded_size("abc"), std::nullopt);
}

TEST(LabelAnswer, AnImageOfTheLimitIsTakenAndOneByteMoreIsRefusedBeforeDecoding) {
  // 4,194,304 bytes, the largest image label_image accepts.
  const std::string largest(kMaxLabelBytes, 'x');
  const json taken = {{"png_base64", base64_of(largest)}, {"sha256", sha256_hex(largest)}};
  ASSERT_TRUE(label_image(taken).has_value());
  EXPECT_EQ(label_image(taken)->size(), kMaxLabelBytes);

  const std::string over = largest + "x";
  // One byte over gives 4,194,305 bytes; 8,000,000 characters stand for 8,000,000 / 4 * 3 =
  // 6,000,000 bytes, so both exceed the limit.
  EXPECT_EQ(label_image({{"png_base64", base64_of(over)}, {"sha256", sha256_hex(over)}}),
            std::unexpected(LabelRefusal::kTooLarge));
  // Text whose length stands for more than the limit is refused as too large before a byte of it
  // is decoded, even when it is no base64 at all (eight million characters).
  EXPECT_EQ(label_image({{"png_base64", std::string(8'000'000, '!')}, {"sha256", ""}}),
            std::unexpected(LabelRefusal::kTooLarge));
}

TEST(LabelAnswer, RefusesWhatIsNoStrictBase64OrNotTheImageItsChecksumNames) {
  // Any bytes serve, since label_image only hashes them and never parses the image.
  const std::string png = "\x89PNG\r\n\x1a\n label";
  const std::string sha256 = sha256_hex(png);
  std::string upper = sha256;
  // The same digits in upper case must fail, because label_image compares the checksum text
  // exactly.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An answer with no image, or one that is not an object, reads as empty text and is refused at
  // the checksum, not as non-base64.
  const struct {
    std::string what;
    json answer;
    std::expected<std::string, LabelRefusal> image;
  } cases[] = {
      {"the image", {{"png_base64", base64_of(png)}, {"sha256", sha256}}, png},
      {"a checksum in upper case",
       {{"png_base64", base64_of(png)}, {"sha256", upper}},
       std::unexpected(LabelRefusal::kChecksum)},
      {"no checksum", {{"png_base64", base64_of(png)}}, std::unexpected(LabelRefusal::kChecksum)},
      {"white space in the text",
       {{"png_base64", " " + base64_of(png)}, {"sha256", sha256}},
       std::unexpected(LabelRefusal::kNotBase64)},
      {"the URL-safe alphabet",
       {{"png_base64", "-_-_"}, {"sha256", sha256}},
       std::unexpected(LabelRefusal::kNotBase64)},
      {"no image", {{"sha256", sha256}}, std::unexpected(LabelRefusal::kChecksum)},
      {"not an object", json::array(), std::unexpected(LabelRefusal::kChecksum)},
  };
  // label_image runs once per case with a fresh answer, so no case depends on another.
  for (const auto& c : cases) EXPECT_EQ(label_image(c.answer), c.image) << c.what;
}

}  // namespace
}  // namespace orvik::scanner
