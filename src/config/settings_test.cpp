#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::config {
namespace {

using orvik::testing::FakeEnvironment;
using orvik::testing::TempDir;

TEST(SettingsTest, BackendOriginRule) {
  const struct {
    std::string_view input;
    std::string_view accepted;  // empty: rejected with `message`
    std::string_view message;
  } cases[] = {
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443", ""},
      {"  https://backend.example.ru//  ", "https://backend.example.ru", ""},
      {"https://backend.example.ru:9", "https://backend.example.ru:9", ""},
      {"HTTP://LOCALHOST:8080/", "HTTP://LOCALHOST:8080", ""},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173", ""},
      {"http://[::1]:8080", "http://[::1]:8080", ""},
      {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]", ""},
      {"https://127.0.0.1:8443/api", "", kOriginNotBare},
      {"https://user:secret@backend.example.ru", "", kOriginNotBare},
      {"https://user@backend.example.ru", "", kOriginNotBare},
      {"https://backend.example.ru/?a=1", "", kOriginNotBare},
      {"https://backend.example.ru#top", "", kOriginNotBare},
      {"http://backend.example.ru", "", kOriginNeedsHttps},
      {"http://127.0.0.2", "", kOriginNeedsHttps},
      {"http://localhost.example.ru", "", kOriginNeedsHttps},
      {"http://[::2]", "", kOriginNeedsHttps},
      {"ftp://backend.example.ru", "", kOriginNeedsHttps},
      {"https://", "", kOriginNeedsHttps},
      {"https://backend.example.ru:99999", "", kOriginNeedsHttps},
      {"backend.example.ru", "", kOriginNeedsHttps},
      {"not a url", "", kOriginNeedsHttps},
      {"", "", kOriginNeedsHttps},
  };
  for (const auto& c : cases) {
    const auto result = validate_backend_origin(c.input);
    if (c.accepted.empty()) {
      ASSERT_FALSE(result.has_value()) << "input: " << c.input << " accepted as " << *result;
      EXPECT_EQ(result.error(), c.message) << "input: " << c.input;
    } else {
      ASSERT_TRUE(result.has_value()) << "input: " << c.input << ": " << result.error();
      EXPECT_EQ(*result, c.accepted) << "input: " << c.input;
    }
  }
}

TEST(SettingsTest, BackendUrlLine) {
  const struct {
    std::string_view content;
    std::optional<std::string> line;
  } cases[] = {
      {"https://a.example\n", "https://a.example"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF# backend\r\n\r\n  https://b.example  \r\nhttps://c.example",
       "https://b.example"},
      {"not valid\nhttps://later.example", "not valid"},
      {"# only comments\n\n   \n#https://x.example", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFEh\0t", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_url_line(c.content), c.line) << "content: " << c.content;
}

TEST(SettingsTest, ConfiguredApiToken) {
  const std::string ascii32(32, 'a');
  std::string cyrillic31;
  for (int i = 0; i < 31; ++i) cyrillic31 += "\xD0\xB6";  // 62 bytes, 31 characters
  const struct {
    std::string_view name;
    std::optional<std::string> variable;
    std::optional<std::string> file;
    std::string expected;  // when `error` is false
    bool error;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, "", false},
      {"variable", ascii32, std::nullopt, ascii32, false},
      {"variable trimmed", "  " + ascii32 + "\n", std::nullopt, ascii32, false},
      {"variable wins over file", ascii32, std::string(40, 'f'), ascii32, false},
      {"blank variable lets the file decide", " \t", "\n" + std::string(40, 'f') + "\r\n",
       std::string(40, 'f'), false},
      {"31 characters in 62 bytes", cyrillic31, std::nullopt, "", true},
      {"short file", std::nullopt, "short", "", true},
      {"file that is not text", std::nullopt, "\xFF\xFE" + std::string(40, 'x'), "", false},
  };
  for (const auto& c : cases) {
    TempDir program;
    FakeEnvironment environment;
    if (c.variable) environment.set("ASSISTANT_API_TOKEN", *c.variable);
    if (c.file) program.write("backend.token", *c.file);
    const auto token = configured_api_token(environment, program.path());
    if (c.error) {
      ASSERT_FALSE(token.has_value()) << c.name;
      EXPECT_EQ(token.error(), kTokenTooShort) << c.name;
    } else {
      ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error();
      EXPECT_EQ(*token, c.expected) << c.name;
    }
  }
}

TEST(SettingsTest, BackendTokenThatIsAFolderCountsAsEmpty) {
  TempDir program;
  std::filesystem::create_directory(program / "backend.token");
  EXPECT_EQ(configured_api_token(FakeEnvironment{}, program.path()).value_or("error"), "");
}

TEST(SettingsTest, AllowedOrganisations) {
  const std::string padded = "[\"7701234567\"]" + std::string(1024 - 14, ' ');
  const struct {
    std::string_view name;
    std::optional<std::string> content;             // nullopt: no file
    std::optional<std::set<std::string>> expected;  // nullopt with `damaged` false: absent
    bool damaged;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, false},
      {"two INNs sorted", "[\"770123456789\", \"5001234567\"]",
       std::set<std::string>{"5001234567", "770123456789"}, false},
      {"duplicates collapse", "[\"7701234567\",\"7701234567\"]",
       std::set<std::string>{"7701234567"}, false},
      {"byte order marks dropped", "\xEF\xBB\xBF\xEF\xBB\xBF[\"7701234567\"]",
       std::set<std::string>{"7701234567"}, false},
      {"exactly 1024 bytes", padded, std::set<std::string>{"7701234567"}, false},
      {"1025 bytes", padded + " ", std::nullopt, true},
      {"empty array", "[]", std::nullopt, true},
      {"eleven INNs",
       "[\"1000000000\",\"1000000001\",\"1000000002\",\"1000000003\",\"1000000004\",\"1000000005\","
       "\"1000000006\",\"1000000007\",\"1000000008\",\"1000000009\",\"1000000010\"]",
       std::nullopt, true},
      {"number instead of string", "[7701234567]", std::nullopt, true},
      {"eleven digits", "[\"77012345678\"]", std::nullopt, true},
      {"letters", "[\"77012345a7\"]", std::nullopt, true},
      {"trailing newline inside", "[\"7701234567\\n\"]", std::nullopt, true},
      {"object", "{\"inn\":\"7701234567\"}", std::nullopt, true},
      {"not JSON", "7701234567", std::nullopt, true},
      {"not UTF-8", "[\"7701234567\", \"\xFF\"]", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir program;
    if (c.content) program.write("allowed-inns.json", *c.content);
    const auto list = allowed_organisations(program.path());
    if (c.damaged) {
      ASSERT_FALSE(list.has_value()) << c.name;
      EXPECT_EQ(list.error(), kAllowedListDamaged) << c.name;
    } else {
      ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error();
      EXPECT_EQ(*list, c.expected) << c.name;
    }
  }
}

TEST(SettingsTest, AllowedOrganisationsRefusesAFolder) {
  TempDir program;
  std::filesystem::create_directory(program / "allowed-inns.json");
  const auto folder = allowed_organisations(program.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), kAllowedListDamaged);
}

}  // namespace
}  // namespace orvik::config
