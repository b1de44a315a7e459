#include "common/text.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"  abc \t\r\n", "abc"},
      {"\xC2\xA0token\xE3\x80\x80", "token"},    // no-break space, ideographic space
      {"\xE2\x80\x83 a b \xE2\x80\xA8", "a b"},  // em space, line separator
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // a byte order mark is not white space
      {"\xD0\xB8\xD0\xBC\xD1\x8F", "\xD0\xB8\xD0\xBC\xD1\x8F"},
      // Bytes that are not UTF-8 (from a header, say) are kept and never read past.
      {" \xE2\x80 ", "\xE2\x80"},
      {"\xE2\x80", "\xE2\x80"},
      {" \x80", "\x80"},
      {"\xC0\xA0x", "\xC0\xA0x"},  // an over-long space is no space
      {"\xF0\x9F", "\xF0\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << "input: " << c.input;
}

TEST(TextTest, ValidUtf8) {
  const struct {
    std::string_view input;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xD0", false},              // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid) << "input: " << c.input;
}

TEST(TextTest, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_code_points("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"), 4u);
  EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80x"), 2u);
  // Cutting never splits a character.
  EXPECT_EQ(first_code_points("\xD0\xBA\xD0\xBB\xD1\x8E", 2), "\xD0\xBA\xD0\xBB");
  EXPECT_EQ(first_code_points("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("ab", 0), "");
}

TEST(TextTest, FormEncodingKeepsOnlyTheUnreservedCharacters) {
  EXPECT_EQ(form_encode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("+~%\xD0\x90"), "%2B%7E%25%D0%90");
  EXPECT_EQ(form_encode(""), "");
}

TEST(TextTest, DropsEveryLeadingByteOrderMark) {
  EXPECT_EQ(drop_leading_byte_order_marks("\xEF\xBB\xBF\xEF\xBB\xBF"
                                          "a\xEF\xBB\xBF"),
            "a\xEF\xBB\xBF");
}

}  // namespace
}  // namespace orvik
