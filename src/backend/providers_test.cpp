/*
 * Checks known_providers on several answer shapes: filtering with order and duplicates kept,
 * case-sensitive and non-string entries, a list that is not an array, a top-level array, and a
 * missing key.
 */
#include "backend/providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvik::backend {
namespace {

TEST(ProvidersTest, KeepsKnownProvidersInOrder) {
  using List = std::vector<std::string>;
  const struct {
    std::string_view answer;
    List expected;
  } cases[] = {
      {R"({"providers":["google","github","yandex","google"]})", {"google", "yandex", "google"}},
      {R"({"providers":["Yandex", 1, null, {"name":"google"}]})", {}},
      {R"({"providers":"google"})", {}},
      {R"(["google"])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(known_providers(nlohmann::json::parse(c.answer)), c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace orvik::backend
