/*
 * Runs enqueue_scan against a real store that init_store creates in a temporary directory, driven
 * by a table of codes and reading ids. Afterwards it counts the pending scans and checks that the
 * stored token decrypts to the code. It also checks that neither the database nor its WAL file
 * holds a code in plain text.
 */
#include "scanner/intake.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/files.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

TEST(ScanIntakeTest, ScansAreCheckedEncryptedAndStoredOncePerReadingId) {
  testing::TempDir home;
  testing::FakeUserDataProtection protection("operator");
  auto key = init_store(home / "scanner", protection);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  Mutex intake_lock;
  // No store is set, so every insert opens its own connection to the database file.
  const Outbox outbox{.database = home / "scanner" / std::string(kDatabaseFileName),
                      .key = *key,
                      .intake_lock = intake_lock};
  const ScanSession session{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  // 0x1D is the group separator; the code must pass through with it unchanged.
  const std::string gs1 = "0104600439931256215Qbag!\x1D" "93Zjqw";
  std::string cyrillic;  // 4096 letters, 8192 bytes
  for (int i = 0; i < 4096; ++i) cyrillic += "Ж";
  const std::string reading = "0f8fad5b-d9cb-469f-a165-70867728950e";

  struct Case {
    std::string name;
    std::string code;
    std::optional<std::string> reading_id;
    std::optional<std::string_view> error;
  };
  // The cases share one outbox and run in order. The repeated post succeeds, and the same id with
  // other content gets kRetryChanged, so only the GS1 code and the Cyrillic code stay pending.
  const std::vector<Case> cases = {
      {"a GS1 code with its group separator", gs1, reading, std::nullopt},
      {"the same post again", gs1, reading, std::nullopt},
      {"the same id, other content", gs1 + "x", reading, kRetryChanged},
      {"4096 Cyrillic letters count as 4096", cyrillic, std::nullopt, std::nullopt},
      {"4097 characters", std::string(4097, 'A'), std::nullopt, kBadCode},
      {"empty", "", std::nullopt, kBadCode},
      {"a reading id that is no UUID", "ABC", "not-a-uuid", kBadReadingId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& code = c.code;
    const std::optional<std::string_view> id =
        c.reading_id ? std::optional<std::string_view>(*c.reading_id) : std::nullopt;
    const auto queued = enqueue_scan(outbox, session, code, id);
    if (c.error) {
      ASSERT_FALSE(queued.has_value());
      EXPECT_EQ(queued.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(queued.has_value()) << queued.error().message;
    EXPECT_EQ((*queued)["queued"], true);
    if (c.reading_id) {
      EXPECT_EQ((*queued)["reading_id"], *c.reading_id);
    } else {
      // A generated id must be lower-case, with 4 opening the third group and 8, 9, a or b opening
      // the fourth.
      EXPECT_TRUE(std::regex_match((*queued)["reading_id"].get<std::string>(),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    }
  }
  EXPECT_EQ(pending_count(outbox.database), 2);

  // The stored token reads back as the code with the key, and no code is in the file in the clear.
  const auto next = next_pending(outbox.database, "inn:1");
  // The outer check is that the read succeeded; the inner one is that a pending scan exists for
  // identity inn:1.
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(fernet_decrypt(*key, (*next)->token, 2'000'000'000, std::nullopt), gs1);
  // The WAL file is read too, since newly written pages may sit there rather than in the main
  // file; an unreadable file counts as empty.
  for (const char* suffix : {"", "-wal"}) {
    const auto bytes = read_file(outbox.database.string() + suffix).value_or("");
    // Finding the GS1 digits or a run of the letters as raw bytes would mean the code was written
    // unencrypted.
    EXPECT_EQ(bytes.find("0104600439931256215"), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("ЖЖЖЖ"), std::string::npos) << suffix;
  }
}

}  // namespace
}  // namespace orvik::scanner
