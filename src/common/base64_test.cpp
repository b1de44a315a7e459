/*
 * Tests the encoders and the strict decoders: the standard and URL-safe alphabets on fixed inputs,
 * a table of texts the strict decoders must accept or reject, and a round trip of growing byte
 * strings. The copying decoder and the one that takes an owned string are held to the same cases.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvik {
namespace {

// Views the characters of `text` as bytes without copying, so the span is valid only while `text`
// is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Base64Test, StandardAndUrlAlphabets) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The last case gives the 6-bit values 62 and 63, the only symbols in which the two alphabets
  // differ; the URL form also drops padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.standard) << c.standard;
    EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.url) << c.url;
  }
}

TEST(Base64Test, StrictDecodingTakesOnlyTheOneCanonicalText) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"AA==", "\0"sv},
      {"aGVsbG8", std::nullopt},      // padding missing
      {"aGVsbG8==", std::nullopt},    // length not a multiple of 4
      {"aGVs\nbG8=", std::nullopt},  // a line break
      {"aGVs bG8=", std::nullopt},    // a blank
      {"aGVsbG9=", std::nullopt},     // unused bits of the last symbol not zero
      {"Zh==", std::nullopt},         // the same with one byte
      {"Zg=a", std::nullopt},         // "=" before the end
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"-_-_", std::nullopt},  // the URL-safe alphabet
      {"Zm9v\xD0\x90", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << c.text;
    // The reusing decoder takes the text by value, so each case hands it a fresh std::string.
    EXPECT_EQ(base64_decode_strict_reusing(std::string(c.text)), c.bytes) << c.text;
  }
}

TEST(Base64Test, StrictDecodingReadsWhatEncodingWrites) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) {
    // Since 37 is odd, the first 256 values of i * 37 % 256 take every byte value once (i = 7
    // gives 259 % 256 = 3), and lengths 1 to 1000 cover every remainder modulo 3, hence each
    // padding form.
    bytes.push_back(static_cast<char>(i * 37 % 256));
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes_of(bytes))), bytes) << i;
    EXPECT_EQ(base64_decode_strict_reusing(base64_encode(bytes_of(bytes))), bytes) << i;
  }
}

}  // namespace
}  // namespace orvik
