/*
 * Tests path_segment, which percent-encodes every byte except letters, digits and the marks "-",
 * "_", ".", "~", and checks that fetch_session_status passes the escaped session as a single path
 * segment.
 */
#include "scanner/scanning_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::scanner {
namespace {

TEST(PathSegment, EscapesAllButTheUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", "12"},
      {"A-7_x.y~z", "A-7_x.y~z"},
      {"a b/c?d", "a%20b%2Fc%3Fd"},
      {"#%+&=;:@", "%23%25%2B%26%3D%3B%3A%40"},
      {"коробка", "%D0%BA%D0%BE%D1%80%D0%BE%D0%B1%D0%BA%D0%B0"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"..a", "..a"},
      {"", ""},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [text, segment] : cases) EXPECT_EQ(path_segment(text), segment) << text;
}

TEST(PathSegment, TheSessionStatusNamesItsSessionAsOneSegment) {
  std::string asked;
  const BackendCall call =
      [&asked](
          std::string_view, std::string_view path,
          const std::optional<nlohmann::json>&) -> std::expected<nlohmann::json, ScannerError> {
    asked = path;
    return nlohmann::json::object();
  };
  ASSERT_TRUE(fetch_session_status(call, "s?x#y", -3).has_value());
  // "?" and "#" become %3F and %23. The negative cabinet goes into the query unescaped, as "-3".
  EXPECT_EQ(asked, "/api/scanning/sessions/s%3Fx%23y?cabinet_id=-3");
}

}  // namespace
}  // namespace orvik::scanner
