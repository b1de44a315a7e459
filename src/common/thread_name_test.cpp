/*
 * Checks os_thread_name on names that already fit, names that fit once "orvik-" is dropped, names
 * still too long after that, and a Cyrillic name.
 */
#include "common/thread_name.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(ThreadNameTest, OperatingSystemNameFitsFifteenBytes) {
  const struct {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"main", "main"},
      {"orvik-gate", "orvik-gate"},
      {"orvik-instance", "orvik-instance"},
      {"orvik-gate-request", "gate-request"},
      {"orvik-oauth-providers", "oauth-providers"},
      {"orvik-certificate-inventory", "certificate-inv"},
      {"a-very-long-thread-name", "a-very-long-thr"},
      {"\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA--\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA",
       "\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA--\xD0\xBF"},  // never cuts a character in two
  };
  // "orvik-certificate-inventory" loses its prefix, leaving 21 bytes, cut to "certificate-inv". In
  // the Cyrillic name, bytes 14 and 15 form one character, so the cut backs up to 14 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.expected) << "name: " << c.name;
    EXPECT_LE(os_thread_name(c.name).size(), 15u) << "name: " << c.name;
  }
}

}  // namespace
}  // namespace orvik
