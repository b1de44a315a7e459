/*
 * Runs the outbox functions against a store that SetUp initialises in a temporary directory with a
 * fake data protection, and checks the stored rows through rows(). The tests cover retries of one
 * reading id, waiting on another connection's write, the capacity, a kept connection, error rows,
 * the reads of the sender and the status view per identity, and the accepted UUID forms.
 */
#include "scanner/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"

namespace orvik::scanner {
namespace {

namespace fs = std::filesystem;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_store(home_ / "scanner", protection_).has_value());
  }

  [[nodiscard]] fs::path database() const { return home_ / "scanner" / kDatabaseFileName; }

  // Renders each row as "id|session|state|message|content length"; NULL content gives length 0, so
  // a test can see at once whether a token is still held.
  [[nodiscard]] std::vector<std::string> rows() const {
    auto connection = Connection::open(database());
    auto select = connection->prepare(
        "SELECT id || '|' || session || '|' || state || '|' || message || '|' || "
        "coalesce(length(content),0) FROM readings ORDER BY rowid");
    std::vector<std::string> found;
    while (select->step().value_or(false)) found.push_back(select->text(0));
    return found;
  }

  testing::TempDir home_;
  testing::FakeUserDataProtection protection_{"operator"};
};

TEST_F(OutboxTest, AReadingIdIsStoredOncePerSessionAndContent) {
  const ScanSession first{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  const ScanSession other{.id = std::string(32, 'b'), .identity = "inn:1", .cabinet = 7};
  const std::string hash_a(64, 'a');
  const std::string hash_b(64, 'b');
  // The token is 10 characters, which rows() shows as content length 10.
  const NewScan scan{.reading_id = "r-1", .content_hash = hash_a, .token = "gAAAAtoken", .created = 1.5};
  ASSERT_TRUE(insert_scan(database(), first, scan).has_value());

  struct Case {
    std::string name;
    const ScanSession& session;
    std::string hash;
    std::optional<std::string> error;
  };
  // Only the first case succeeds; the other two return request errors that carry the message
  // constants.
  const Case cases[] = {
      {"the same scan again", first, hash_a, std::nullopt},
      {"the same id with other content", first, hash_b, std::string(kRetryChanged)},
      {"the same id in another session", other, hash_a, std::string(kReadingOfAnotherSession)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = insert_scan(database(), c.session,
                                    {.reading_id = "r-1", .content_hash = c.hash, .token = "x"});
    if (c.error) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), (ScannerError{ScannerError::Kind::kRequest, *c.error}));
    } else {
      EXPECT_TRUE(stored.has_value()) << stored.error().message;
    }
  }
  // There is one row, still of length 10, so the retries with token "x" wrote nothing.
  EXPECT_EQ(rows(), std::vector<std::string>{"r-1|" + first.id + "|pending||10"});

  // A row from before content hashes takes any content on a retry.
  auto connection = Connection::open(database());
  // Clearing content_hash makes the stored row look like one from before content hashes, so it
  // accepts hash_b.
  ASSERT_TRUE(connection->execute("UPDATE readings SET content_hash=''").has_value());
  EXPECT_TRUE(insert_scan(database(), first, {.reading_id = "r-1", .content_hash = hash_b, .token = "x"})
                  .has_value());
  EXPECT_EQ(rows().size(), 1U);
}

// Another connection in the middle of a write while a scan is stored, as the sender settling a
// reading is: storing waits for it (the busy time-out) instead of answering "database is locked".
TEST_F(OutboxTest, AScanWaitsForAnotherConnectionsWrite) {
  auto writer = Connection::open(database());
  ASSERT_TRUE(writer.has_value());
  // The writer holds the write lock, so insert_scan's BEGIN IMMEDIATE has to wait.
  ASSERT_TRUE(
      writer->execute("BEGIN IMMEDIATE; UPDATE readings SET message='settled'").has_value());
  const ScanSession session{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  auto stored = std::async(std::launch::async, [&] {
    return insert_scan(database(), session,
                       {.reading_id = "r-1", .content_hash = std::string(64, 'a'), .token = "x"});
  });
  // The write ends once storing has waited a while, or has answered.
  (void)stored.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(writer->execute("COMMIT").has_value());
  const auto result = stored.get();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(rows(), std::vector<std::string>{"r-1|" + session.id + "|pending||1"});
}

TEST_F(OutboxTest, TheOutboxHoldsTenThousandPendingScansAndRetriesStillAnswer) {
  const ScanSession session{.id = std::string(32, 'c'), .identity = "inn:2", .cabinet = 9};
  {
    auto connection = Connection::open(database());
    // Inserts 9,999 pending rows of another identity, showing that the capacity counts every
    // identity.
    ASSERT_TRUE(connection
                    ->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                              "i<9999) INSERT INTO readings(id,cabinet,session,identity,content,"
                              "created,content_hash) SELECT 'old-'||i,1,'s','other',x'00',0,'' "
                              "FROM n")
                    .has_value());
  }
  const std::string hash(64, 'd');
  // The 10,000th pending scan is still stored; "one-more" would be the 10,001st.
  ASSERT_TRUE(insert_scan(database(), session, {.reading_id = "last", .content_hash = hash, .token = "t"})
                  .has_value());
  const auto full = insert_scan(database(), session,
                                {.reading_id = "one-more", .content_hash = hash, .token = "t"});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), (ScannerError{ScannerError::Kind::kCapacity, std::string(kOutboxFull)}));
  EXPECT_TRUE(insert_scan(database(), session, {.reading_id = "last", .content_hash = hash, .token = "t"})
                  .has_value())
      << "a retry of a stored scan is answered before the capacity is counted";
  // Neither the refused scan nor the retry added a row.
  EXPECT_EQ(pending_count(database()), kOutboxCapacity);
}

// The runtime keeps one connection for its inserts: each scan's transaction ends however the scan
// ends, and one that something else left open does not refuse the next scan.
TEST_F(OutboxTest, AKeptConnectionStoresScanAfterScan) {
  const ScanSession session{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  // Every case below reuses this one kept connection.
  auto kept = hold_store_open(database());
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  const std::string hash_a(64, 'a');
  const std::string hash_b(64, 'b');
  // Only the changed content fails; k-1's retry writes nothing, so k-1 and k-2 make two rows.
  const struct {
    std::string name, reading_id, hash;
    bool stored;
  } cases[] = {
      {"a new scan", "k-1", hash_a, true},
      {"the same scan again", "k-1", hash_a, true},
      {"the same id with other content", "k-1", hash_b, false},
      {"the next scan", "k-2", hash_b, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = insert_scan(
        *kept, session, {.reading_id = c.reading_id, .content_hash = c.hash, .token = "t"});
    EXPECT_EQ(stored.has_value(), c.stored);
    // Checked after every case, including the failing one, because fail rolls back.
    EXPECT_FALSE(kept->in_transaction());
  }
  // Leaves a transaction open on the kept connection; insert_scan rolls it back first and then
  // stores k-3 as the third row.
  ASSERT_TRUE(kept->execute("BEGIN").has_value());
  const auto after_open =
      insert_scan(*kept, session, {.reading_id = "k-3", .content_hash = hash_a, .token = "t"});
  EXPECT_TRUE(after_open.has_value()) << after_open.error().message;
  EXPECT_FALSE(kept->in_transaction());
  EXPECT_EQ(rows().size(), 3U);
}

TEST_F(OutboxTest, ErrorRowsHaveNoContent) {
  const ScanSession session{.id = std::string(32, 'e'), .identity = "inn:3", .cabinet = 4};
  // Error rows carry a message and no content; the null session leaves the session field empty in
  // rows().
  ASSERT_TRUE(insert_error_row(database(), &session, "e-1", "COM-порт остановлен: x", 2.0).has_value());
  ASSERT_TRUE(insert_error_row(database(), nullptr, "e-2", "без сеанса", 3.0).has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{"e-1|" + session.id + "|error|COM-порт остановлен: x|0",
                                              "e-2||error|без сеанса|0"}));
  // Error rows are not pending, so the count stays at 0.
  EXPECT_EQ(pending_count(database()), 0);
}

// What the sender and the status view read and write, over two identities and two sessions.
TEST_F(OutboxTest, DeliveryAndStatusReadTheirOwnIdentity) {
  const ScanSession mine{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  const ScanSession theirs{.id = std::string(32, 'b'), .identity = "inn:2", .cabinet = 8};
  const std::string hash(64, 'f');
  // Inserts m1, t1 and m2 in that order; rowid order makes m1 the first pending reading of inn:1.
  for (const auto& [session, id] : {std::pair{&mine, "m1"}, std::pair{&theirs, "t1"},
                                    std::pair{&mine, "m2"}}) {
    ASSERT_TRUE(insert_scan(database(), *session,
                            {.reading_id = id, .content_hash = hash, .token = std::string("tok-") + id})
                    .has_value());
  }
  ASSERT_TRUE(watch_session(database(), mine).has_value());
  ASSERT_TRUE(watch_session(database(), mine).has_value());  // started again: one row

  auto next = next_pending(database(), "inn:1");
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->id, "m1");
  EXPECT_EQ((*next)->token, "tok-m1");
  EXPECT_EQ((*next)->cabinet, 7);
  ASSERT_TRUE(settle_reading(database(), "m1", "accepted", "").has_value());
  EXPECT_EQ((*next_pending(database(), "inn:1"))->id, "m2");
  // m1 is accepted, so only m2 is still pending for inn:1.
  EXPECT_EQ(pending_count_of(database(), "inn:1"), 1);

  // Watching ends only once no reading of the session is pending.
  ASSERT_TRUE(stop_watching(database(), mine).has_value());
  // m2 is still pending, so the first stop_watching removed nothing.
  EXPECT_EQ(watched_sessions(database(), "inn:1")->size(), 1U);
  ASSERT_TRUE(settle_reading(database(), "m2", "rejected", "Код не найден").has_value());
  EXPECT_FALSE(next_pending(database(), "inn:1")->has_value());
  ASSERT_TRUE(stop_watching(database(), mine).has_value());
  EXPECT_TRUE(watched_sessions(database(), "inn:1")->empty());

  // Ordered newest first by rowid, and m2 was inserted after m1.
  EXPECT_EQ(recent_readings(database(), mine),
            (std::vector<ReadingStatus>{{"m2", "rejected", "Код не найден"}, {"m1", "accepted", ""}}));
  EXPECT_EQ(rows()[0], "m1|" + mine.id + "|accepted||0") << "the content goes with delivery";
  // The other identity's reading is untouched by inn:1's delivery.
  EXPECT_EQ((*next_pending(database(), "inn:2"))->id, "t1");

  auto connection = Connection::open(database());
  ASSERT_TRUE(connection
                  ->execute("INSERT INTO print_jobs(box,cabinet,identity,delivery,state) VALUES"
                            "('b1',7,'inn:1','d','printing'),('b2',7,'inn:1','d','spooled'),"
                            "('b3',8,'inn:2','d','uncertain')")
                  .has_value());
  // b2 is spooled and b3 belongs to inn:2, so only b1 is open for inn:1.
  EXPECT_EQ(open_print_jobs(database(), "inn:1"),
            (std::vector<std::pair<std::string, std::string>>{{"b1", "printing"}}));
}

TEST(UuidTextTest, TheFormsCallersWrite) {
  // Covers the dashed lower-case form, plain upper case, braces, and the "urn:uuid:" prefix.
  for (const char* good : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_TRUE(is_uuid_text(good)) << good;
  }
  // Covers an empty string, 35 characters, dashes in the wrong places, a non-hex digit, an
  // unmatched brace (37 characters), and spaces in place of dashes.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e-",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e",
                          "0f8fad5b d9cb 469f a165 70867728950e"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik::scanner
