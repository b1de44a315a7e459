/*
 * Checks certificate_label against a table of cases: a long thumbprint cut to its last 8
 * characters, a line feed turned into a space, and the 90/91-character boundary in ASCII and in
 * two-byte Cyrillic. It also checks that backslash-escaped quotes and commas come out unescaped
 * through the readable-subject step.
 */
#include "session/certificate_list.hpp"

#include <gtest/gtest.h>

namespace orvik::session {
namespace {

TEST(CertificateLabelTest, BuildsTheLabel) {
  const std::string ninety(90, 'a');
  const std::string cyrillic_ninety_one = [] {
    std::string text;
    for (int i = 0; i < 91; ++i) text += "ж";
    return text;
  }();
  // Each "ж" is two bytes in UTF-8, so 87 characters are the first 174 bytes. The case shows that
  // the cut is made by characters, not bytes.
  const std::string cyrillic_eighty_seven = cyrillic_ninety_one.substr(0, 87 * 2);
  struct Case {
    std::string subject;
    std::string thumbprint;
    std::string label;
  };
  const Case cases[] = {
      {"CN=Иванов", "0123456789ABCDEF0123456789ABCDEF01234567",
       "CN=Иванов · до 31.12.2027 · 01234567"},
      {"CN=a\nO=b", "ABCDEF", "CN=a O=b · до 31.12.2027 · ABCDEF"},
      {ninety, "ABCDEF12", ninety + " · до 31.12.2027 · ABCDEF12"},
      {ninety + "b", "ABCDEF12", std::string(87, 'a') + "… · до 31.12.2027 · ABCDEF12"},
      {cyrillic_ninety_one, "ABCDEF12", cyrillic_eighty_seven + "… · до 31.12.2027 · ABCDEF12"},
      {"CN=ООО \\\"Ромашка\\\",STREET=ул. Тверская\\, д. 7", "ABCDEF12",
       "CN=ООО \"Ромашка\",STREET=ул. Тверская, д. 7 · до 31.12.2027 · ABCDEF12"},
  };
  for (const Case& c : cases) {
    // Streaming the subject names the failing case in the test output.
    EXPECT_EQ(certificate_label(c.subject, "31.12.2027", c.thumbprint), c.label) << c.subject;
  }
}

}  // namespace
}  // namespace orvik::session
