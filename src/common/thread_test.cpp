/*
 * Tests how a thread's name is shortened for the operating system and how a started thread reports
 * its name. The first test checks each case against a 15-byte limit. The second checks that
 * `current_thread_name` inside the thread returns the full name given to `start_thread`.
 */
#include "common/thread.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

// The cases show the shortening rule: "orvik-instance" has 14 bytes and is kept whole.
// "orvik-gate-request" has 18, so it loses its "orvik-" prefix. "orvik-certificate-inventory"
// still has 21 bytes without the prefix, so it is cut to 15.
TEST(ThreadTest, OperatingSystemNameFitsFifteenBytes) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.expected) << "name: " << c.name;
    // The length is checked on its own as well, so a wrong expected value in the table cannot hide
    // an overlong result.
    EXPECT_LE(os_thread_name(c.name).size(), 15u) << "name: " << c.name;
  }
}

TEST(ThreadTest, StartedThreadKeepsItsFullName) {
  std::string seen_named;
  // Starts as "unset" so the empty expectation proves the lambda really ran and wrote an empty
  // name.
  std::string seen_unnamed = "unset";
  start_thread("orvik-gate-request", [&] { seen_named = current_thread_name(); }).join();
  start_thread("", [&] { seen_unnamed = current_thread_name(); }).join();
  EXPECT_EQ(seen_named, "orvik-gate-request");
  EXPECT_EQ(seen_unnamed, "");
}

}  // namespace
}  // namespace orvik
