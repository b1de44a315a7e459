#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvik {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Base64Test, StandardAndUrlAlphabets) {
  struct Case {
    std::string_view bytes, standard, url;
  };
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

}  // namespace
}  // namespace orvik
