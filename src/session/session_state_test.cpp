/*
 * Tests parse_remembered against a table of file texts. Checks that remembered_text writes the
 * expected line and that parsing that line gives back the same parts. Checks config::is_inn on
 * accepted and refused strings.
 */
#include "session/session_state.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"

namespace orvik::session {
namespace {

// Exactly 40 upper-case characters, so it passes the cut and the upper-casing unchanged and can be
// compared as it is.
const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(RememberedTest, ParsesTheFile) {
  struct Case {
    std::string text;
    Remembered expected;
  };
  // The table covers several cases: an extra trailing character that is cut off, a lower-case
  // thumbprint, "test" or "PROD" giving no contour, an 11-digit INN or a fourth word losing the
  // INN, and a non-ASCII word emptying everything.
  const Case cases[] = {
      {"", {}},
      {"  \n", {}},
      {kThumbprint, {kThumbprint, std::nullopt, std::nullopt}},
      {kThumbprint + "8", {kThumbprint, std::nullopt, std::nullopt}},
      {"0123456789abcdef0123456789abcdef01234567", {kThumbprint, std::nullopt, std::nullopt}},
      {kThumbprint + " sandbox", {kThumbprint, "sandbox", std::nullopt}},
      {kThumbprint + "\tprod\n", {kThumbprint, "prod", std::nullopt}},
      {kThumbprint + " sandbox 7704218830", {kThumbprint, "sandbox", "7704218830"}},
      {kThumbprint + " prod 770421883012", {kThumbprint, "prod", "770421883012"}},
      {kThumbprint + " test 7704218830", {kThumbprint, std::nullopt, "7704218830"}},
      {kThumbprint + " sandbox 77042188301", {kThumbprint, "sandbox", std::nullopt}},
      {kThumbprint + " sandbox 7704218830 extra", {kThumbprint, "sandbox", std::nullopt}},
      {kThumbprint + " PROD", {kThumbprint, std::nullopt, std::nullopt}},
      // A login with an organisation INN and no contour.
      {kThumbprint + " 7704218830", {kThumbprint, std::nullopt, "7704218830"}},
      {kThumbprint + " sandbox и", {}},
      {"А" + kThumbprint, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_remembered(c.text), c.expected) << "file: " << c.text;
  }
}

TEST(RememberedTest, WritesWhatItReadsBack) {
  struct Case {
    std::string contour;
    std::optional<std::string> organization_inn;
    std::string text;
  };
  // An empty contour leaves its word out of the text. The parsed contour is then nullopt, which
  // value_or("") turns back into the empty string the case holds.
  const Case cases[] = {
      {"", std::nullopt, kThumbprint},
      {"sandbox", std::nullopt, kThumbprint + " sandbox"},
      {"prod", "7704218830", kThumbprint + " prod 7704218830"},
      {"", "7704218830", kThumbprint + " 7704218830"},
  };
  for (const Case& c : cases) {
    const std::string text = remembered_text(kThumbprint, c.contour, c.organization_inn);
    EXPECT_EQ(text, c.text);
    const Remembered back = parse_remembered(text);
    EXPECT_EQ(back.thumbprint, kThumbprint) << text;
    EXPECT_EQ(back.contour.value_or(""), c.contour) << text;
    EXPECT_EQ(back.organization_inn, c.organization_inn) << text;
  }
}

TEST(RememberedTest, OrganisationInnPattern) {
  for (const char* good : {"7704218830", "770421883012"}) EXPECT_TRUE(config::is_inn(good));
  // Refused: empty, 9, 11 and 13 digits, an embedded space, a letter, and a full-width digit that
  // is not ASCII.
  for (const char* bad : {"", "770421883", "77042188301", "7704218830123", "77042188 0",
                          "770421883a", "７704218830"}) {
    EXPECT_FALSE(config::is_inn(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik::session
