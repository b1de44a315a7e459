/*
 * Exercises the scan store on real SQLite files in a temporary folder, sealing keys with a fake
 * protected machine. The tests check that `init_store` creates and migrates the schema, keeps one
 * sealed outbox key across starts, and refuses a key that will not open or parse without replacing
 * it. They also check that the frequent queries read indexes, and that `hold_store_open` keeps the
 * write-ahead log alive. `column_of` reads the results, each call through its own short-lived
 * connection.
 */
#include "scanner/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fakes/fake_user_data_protection.hpp"
#include "fakes/protected_machine.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/files.hpp"
#include "scanner/outbox.hpp"
#include "scanner/sqlite.hpp"

namespace orvik::scanner {
namespace {

namespace fs = std::filesystem;


// Collects the text of one column from every row of `sql`. A failing step ends the loop through
// `value_or(false)`, so the rows read before an error are still returned, and the test only fails
// if an EXPECT above or a caller's comparison does.
std::vector<std::string> column_of(const fs::path& database, const std::string& sql, int column) {
  auto connection = Connection::open(database);
  EXPECT_TRUE(connection.has_value());
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  std::vector<std::string> values;
  while (statement && statement->step().value_or(false)) values.push_back(statement->text(column));
  return values;
}

TEST(ScanStoreTest, ANewStoreHasItsSchemaItsKeyAndIsTheUsersAlone) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "profile" / "scanner";
  const auto key = init_store(folder, *user.protection);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  const fs::path database = folder / kDatabaseFileName;

  // Four tables in name order: `create_schema` makes three of them, and `load_outbox_key` makes
  // `scanner_keys`.
  EXPECT_EQ(column_of(database, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", 0),
            (std::vector<std::string>{"delivery_sessions", "print_jobs", "readings", "scanner_keys"}));
  const auto columns = column_of(database, "PRAGMA table_info(readings)", 1);
  ASSERT_FALSE(columns.empty());
  // `content_hash` comes last because the ALTER TABLE migration adds it after the create, which
  // shows that the migration also runs on a new file.
  EXPECT_EQ(columns.back(), "content_hash");
  EXPECT_EQ(column_of(database, "PRAGMA journal_mode", 0), std::vector<std::string>{"wal"});

  // The key is kept and sealed: the same on every start, never its text in the file.
  const auto again = init_store(folder, *user.protection);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The second start finds the stored row, so `sealed_key` returns it instead of generating a key,
  // and the same key comes out.
  EXPECT_EQ(again->to_base64(), key->to_base64());
  // Exactly one key row: the second start inserted nothing.
  EXPECT_EQ(column_of(database, "SELECT name FROM scanner_keys", 0),
            std::vector<std::string>{"outbox"});

  // The folder and the database are the user's alone (SQLite's journals beside it: see
  // store_posix_test.cpp).
  EXPECT_EQ(platform::is_private(folder), true);
  EXPECT_EQ(platform::is_private(database), true);
}

TEST(ScanStoreTest, AnOlderStoreGainsTheContentHashAndKeepsItsRows) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "scanner";
  fs::create_directories(folder);
  const fs::path database = folder / kDatabaseFileName;
  {
    auto old = Connection::open(database);
    ASSERT_TRUE(old.has_value());
    // Builds the readings table as the oldest schema had it, with no `content_hash` column, plus
    // one row that relies on the `state` default.
    ASSERT_TRUE(old->execute("CREATE TABLE readings(id TEXT PRIMARY KEY,cabinet INTEGER NOT NULL,"
                             "session TEXT NOT NULL,identity TEXT NOT NULL,content BLOB,"
                             "state TEXT NOT NULL DEFAULT 'pending',message TEXT NOT NULL DEFAULT "
                             "'',created REAL NOT NULL);"
                             "INSERT INTO readings(id,cabinet,session,identity,content,created) "
                             "VALUES('r1',7,'s','i',x'00',1.5)")
                    .has_value());
  }
  ASSERT_TRUE(init_store(folder, *user.protection).has_value());
  // The migrated column's default '' fills the old row, giving "r1|".
  EXPECT_EQ(column_of(database, "SELECT id || '|' || content_hash FROM readings", 0),
            std::vector<std::string>{"r1|"});
  EXPECT_EQ(pending_count(database), 1);
}

TEST(ScanStoreTest, AKeyThatCannotBeOpenedIsRefusedAndNeverReplaced) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "scanner";
  const fs::path database = folder / kDatabaseFileName;
  ASSERT_TRUE(init_store(folder, *user.protection).has_value());
  // Kept as hex so the failed loads below can be shown to leave the stored blob byte for byte.
  const auto sealed = column_of(database, "SELECT hex(wrapped) FROM scanner_keys", 0);

  // A protection that cannot open the sealed key (another user's, or the same user's on another
  // machine) leaves it as it is.
  const testing::FakeUserDataProtection someone_else("someone else");
  // The select finds a row, so nothing is generated; `unprotect` then fails, the detail goes only
  // to the trace, and the caller sees the another-user message.
  const auto moved = load_outbox_key(database, someone_else);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            (ScannerError{ScannerError::Kind::kUnavailable, key_for_another_user()}));
  EXPECT_EQ(column_of(database, "SELECT hex(wrapped) FROM scanner_keys", 0), sealed);

  struct Case {
    std::string name;
    std::string stored;  // SQL value of `wrapped`
    std::string message;
  };
  // Seals `text` with the real user's protection and renders it as an uppercase SQL blob literal
  // x'..', ready to splice into the UPDATE below.
  const auto sealed_text = [&](std::string_view text) {
    const auto blob = user.protection->protect(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kKeyDescription);
    return "x'" + fmt::format("{:02X}", fmt::join(*blob, "")) + "'";
  };
  // The first three values unseal but fail either the UTF-8 check or `FernetKey::from_base64`, so
  // they give `kKeyDamaged`. A TEXT value fails `sealed_key`'s `is_blob` check before any
  // unsealing and carries the unavailability prefix.
  const Case cases[] = {
      {"31 bytes", sealed_text("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), std::string(kKeyDamaged)},
      {"not base64", sealed_text(std::string(44, '*')), std::string(kKeyDamaged)},
      {"not UTF-8", sealed_text("\xFF\xFE"), std::string(kKeyDamaged)},
      {"text, not a blob", "'text'",
       "Буфер сканера недоступен: datatype mismatch: the outbox key is not a blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection rewrites the stored value for each case and stays open while
    // `load_outbox_key` opens its own, so the two share the file.
    auto connection = Connection::open(database);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(
        connection->execute("UPDATE scanner_keys SET wrapped=" + c.stored + " WHERE name='outbox'")
            .has_value());
    const auto loaded = load_outbox_key(database, *user.protection);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(loaded.error().kind, ScannerError::Kind::kUnavailable);
  }
  // A key text with white space around it opens.
  auto connection = Connection::open(database);
  // A leading space and a trailing newline around the key text, which `load_outbox_key` trims
  // before decoding.
  ASSERT_TRUE(connection
                  ->execute("UPDATE scanner_keys SET wrapped=" +
                            sealed_text(" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n") +
                            " WHERE name='outbox'")
                  .has_value());
  const auto spaced = load_outbox_key(database, *user.protection);
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message;
  // Compares one byte of the loaded key against the spaced text, showing that this text was
  // decoded and no fresh key was made.
  EXPECT_EQ(spaced->encryption_key()[15], 31);
}

// The sender's and the status view's queries read indexes, not the whole history.
TEST(ScanStoreTest, TheFrequentQueriesUseIndexes) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "scanner";
  ASSERT_TRUE(init_store(folder, *user.protection).has_value());
  const fs::path database = folder / kDatabaseFileName;
  const std::string queries[] = {
      "SELECT id,cabinet,session,content FROM readings WHERE state='pending' AND identity=? ORDER "
      "BY rowid LIMIT 1",
      "SELECT COUNT(*) FROM readings WHERE state='pending'",
      "SELECT COUNT(*) FROM readings WHERE state='pending' AND identity=?",
      "SELECT id,state,message FROM readings WHERE identity=? AND cabinet=? AND session=? ORDER BY "
      "rowid DESC LIMIT 50",
      "SELECT box,state FROM print_jobs WHERE state IN ('printing','uncertain') AND identity=?",
      "SELECT 1 FROM readings WHERE cabinet=? AND session=? AND identity=? AND state='pending'",
  };
  for (const std::string& query : queries) {
    // Column 3 of EXPLAIN QUERY PLAN is each step's detail text.
    const auto plan = column_of(database, "EXPLAIN QUERY PLAN " + query, 3);
    ASSERT_FALSE(plan.empty()) << query;
    // A scan of a whole table names no index; a scan of the pending rows' index is small.
    for (const std::string& step : plan) {
      // A step naming SCAN of a table with no USING reads the whole table. A SCAN that uses an
      // index is allowed, since the partial pending indexes hold only pending rows.
      const bool scans = step.starts_with("SCAN readings") || step.starts_with("SCAN print_jobs");
      EXPECT_FALSE(scans && step.find("USING") == std::string::npos) << query << ": " << step;
    }
  }
}

// An operation's connection closing while the store is held open leaves the log in place, with
// every row; once the hold goes too, the last close checkpoints the log into the file.
TEST(ScanStoreTest, HeldOpenTheLogOutlivesEachOperation) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "scanner";
  ASSERT_TRUE(init_store(folder, *user.protection).has_value());
  const fs::path database = folder / kDatabaseFileName;
  const fs::path log = folder / (std::string(kDatabaseFileName) + "-wal");
  // Each write opens its own connection and closes it when the lambda returns, as a store
  // operation does.
  const auto write = [&database](const std::string& session) {
    auto connection = Connection::open(database);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute("INSERT INTO delivery_sessions VALUES(1,'" + session + "','i')")
                    .has_value());
  };

  write("alone");
  // With no other connection, that close was the last one, so SQLite checkpointed and removed the
  // log.
  EXPECT_FALSE(fs::exists(log)) << "the last connection took the log with it";
  {
    // The held connection means the write's close is no longer the last.
    auto hold = hold_store_open(database);
    ASSERT_TRUE(hold.has_value()) << hold.error().message;
    write("held");
    ASSERT_TRUE(fs::exists(log));
    // A non-empty log shows the insert still sits there, not yet checkpointed into the main file.
    EXPECT_GT(fs::file_size(log), 0U);
    // Both rows are visible, although "held" exists only in the log.
    EXPECT_EQ(column_of(database, "SELECT session FROM delivery_sessions ORDER BY session", 0),
              (std::vector<std::string>{"alone", "held"}));
  }
  // Destroying the hold was the last close, which checkpointed the log into the file and deleted
  // it; the rows read next come from the main file.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(column_of(database, "SELECT session FROM delivery_sessions ORDER BY session", 0),
            (std::vector<std::string>{"alone", "held"}));
}

}  // namespace
}  // namespace orvik::scanner
