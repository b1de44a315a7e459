/*
 * Checks canonical_request_id on spellings it must accept and reject, and checks how rows from an
 * older store read after the upgrade. The fixture creates print_jobs in the old layout, with no
 * box_id column and reprint rows under mixed spellings. It then runs init_store over the folder,
 * which the tests expect to add box_id, since they read an empty box from the old rows. The tests
 * then query the old rows through find_print_job and find_reprint_job, and claim a new job to see
 * that its box is stored.
 */
#include "scanner/print_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"

namespace orvik::scanner {
namespace {

namespace fs = std::filesystem;

TEST(ReprintRequestId, EverySpellingOfAUuidHasOneCanonicalForm) {
  const std::string canonical = "abcdef01-2222-4333-8444-55555555555c";
  // Mixed case after "urn:uuid:" and braces around the undashed form are both accepted.
  for (const std::string spelling :
       {"abcdef01-2222-4333-8444-55555555555c", "ABCDEF01-2222-4333-8444-55555555555C",
        "{abcdef01-2222-4333-8444-55555555555c}", "{ABCDEF01-2222-4333-8444-55555555555C}",
        "urn:uuid:abcdef01-2222-4333-8444-55555555555c",
        "urn:uuid:AbCdEf0122224333844455555555555C", "abcdef0122224333844455555555555c",
        "{ABCDEF0122224333844455555555555C}"}) {
    EXPECT_EQ(canonical_request_id(spelling), canonical) << spelling;
  }
  // In order these fail because of: length 0, 35 and 37 characters, a dash at index 9 instead of
  // 8, a non-hex 'g', braces after the prefix (38 left), an upper-case prefix that is not stripped
  // (41), a lone brace that is not stripped (33), and a trailing space (37).
  for (const std::string other :
       {"", "abcdef01-2222-4333-8444-55555555555", "abcdef01-2222-4333-8444-55555555555cc",
        "abcdef012-222-4333-8444-55555555555c", "gbcdef01-2222-4333-8444-55555555555c",
        "urn:uuid:{abcdef01-2222-4333-8444-55555555555c}",
        "URN:UUID:abcdef0122224333844455555555555c", "{abcdef0122224333844455555555555c",
        "abcdef01-2222-4333-8444-55555555555c "}) {
    EXPECT_EQ(canonical_request_id(other), std::nullopt) << other;
  }
}

// A store an earlier version wrote: print jobs without the box they print, reprints keyed by the
// request id as the window sent it.
class EarlierPrintJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    auto old = Connection::open(database());
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(
        old->execute("CREATE TABLE print_jobs(box TEXT PRIMARY KEY,cabinet INTEGER NOT NULL,"
                     "identity TEXT NOT NULL,delivery TEXT NOT NULL,state TEXT NOT NULL,"
                     "sha256 TEXT NOT NULL DEFAULT '',spool INTEGER NOT NULL DEFAULT 0);"
                     "INSERT INTO print_jobs(box,cabinet,identity,delivery,state,spool) VALUES"
                     "('7',1,'i','d7','spooled',3),"
                     "('reprint:{AAAAAAAA-2222-4333-8444-555555555555}',1,'i','{A}','spooled',4),"
                     "('reprint:aaaaaaaa222243338444555555555555',1,'i','a','claimed',0),"
                     "('reprint:BBBBBBBB-2222-4333-8444-555555555555',1,'i','B','uncertain',0),"
                     "('reprint:bbbbbbbb-2222-4333-8444-555555555555',1,'i','b','spooled',5),"
                     "('reprint:CCCCCCCC-2222-4333-8444-555555555555',1,'i','C','claimed',0),"
                     "('reprint:cccccccc-2222-4333-8444-555555555555',1,'i','c','claimed',0),"
                     "('reprint:not a uuid',1,'i','x','spooled',0)")
            .has_value());
    // Runs over the table already made, so the old rows go through the upgrade.
    ASSERT_TRUE(init_store(folder_, protection_).has_value());
  }
  [[nodiscard]] fs::path database() const { return folder_ / kDatabaseFileName; }

  testing::TempDir home_;
  const fs::path folder_ = home_ / "scanner";
  testing::FakeUserDataProtection protection_{"operator"};
};

TEST_F(EarlierPrintJobs, TheirRowsKeepTheirMeaningAndNameNoBox) {
  const auto ordinary = find_print_job(database(), "7");
  ASSERT_TRUE(ordinary.has_value() && ordinary->has_value());
  EXPECT_EQ((*ordinary)->state, "spooled");
  EXPECT_EQ((*ordinary)->spool, 3);
  EXPECT_EQ((*ordinary)->box, "") << "serves its key whatever box asks, as it did";

  // A request id written in several spellings before: the job furthest on answers for them all.
  const struct {
    std::string id;
    std::string key;
    std::string state;
  } cases[] = {
      {"aaaaaaaa-2222-4333-8444-555555555555", "reprint:{AAAAAAAA-2222-4333-8444-555555555555}",
       "spooled"},
      {"bbbbbbbb-2222-4333-8444-555555555555", "reprint:BBBBBBBB-2222-4333-8444-555555555555",
       "uncertain"},
      {"cccccccc-2222-4333-8444-555555555555", "reprint:cccccccc-2222-4333-8444-555555555555",
       "claimed"},
  };
  // AAAA: the braced spooled row (2) beats the plain claimed row (1). BBBB: uncertain (3) beats
  // the canonical spooled row. CCCC: both are claimed, so the canonical lower-case key wins. The
  // "not a uuid" row matches none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = find_reprint_job(database(), c.id);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->key, c.key);
    EXPECT_EQ((*found)->job.state, c.state);
    EXPECT_EQ((*found)->job.box, "");
  }
  // No row of any spelling reduces to this id, so the lookup succeeds with nothing.
  const auto none = find_reprint_job(database(), "dddddddd-2222-4333-8444-555555555555");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(EarlierPrintJobs, ANewJobNamesItsBox) {
  const std::string id = "dddddddd-2222-4333-8444-555555555555";
  // The box text with a space, slash and question mark is a bound parameter and must come back
  // unchanged.
  ASSERT_TRUE(claim_print_job(database(), reprint_key(id), 1, "i", id, "a b/c?d").has_value());
  const auto found = find_reprint_job(database(), id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->key, "reprint:" + id);
  EXPECT_EQ((*found)->job.box, "a b/c?d");
  EXPECT_EQ((*found)->job.delivery, id);
  EXPECT_EQ((*found)->job.state, "claimed");
}

}  // namespace
}  // namespace orvik::scanner
