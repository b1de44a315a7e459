// SQLite makes the store's journal files itself; on POSIX it gives them the database's permission
// bits, so they are the user's alone as the database is. (On Windows they inherit the private
// folder's entry: the platform's tests show that.) And the store's files can be renamed or deleted
// while they are open, which the intake's kept store must notice.

#include <gtest/gtest.h>

#include <string>

#include "fakes/protected_machine.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/files.hpp"
#include "scanner/intake.hpp"
#include "scanner/outbox.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"

namespace orvik::scanner {
namespace {

namespace fs = std::filesystem;

TEST(ScanStorePosixTest, TheJournalFilesAreTheUsersAlone) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "profile" / "scanner";
  ASSERT_TRUE(init_store(folder, *user.protection).has_value());
  const fs::path database = folder / kDatabaseFileName;
  // The connection of a writer keeps the journal files.
  auto writer = Connection::open(database);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->execute("INSERT INTO delivery_sessions VALUES(1,'s','i')").has_value());
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path file = folder / (std::string(kDatabaseFileName) + suffix);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(platform::is_private(file), true) << file;
  }
}

// The intake's kept store takes a scan only into the file the store's name names: with the file
// renamed away the scan is refused (and goes in once the file is back); with the file deleted it is
// refused, and no empty store is made in its place. (Windows lets no one rename or delete a file
// SQLite holds open.)
TEST(ScanStorePosixTest, AKeptStoreTakesNoScanIntoAFileMovedAway) {
  testing::TempDir home;
  const testing::ProtectedMachine user(home.path(), "machine-a");
  const fs::path folder = home / "scanner";
  auto key = init_store(folder, *user.protection);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  const fs::path database = folder / kDatabaseFileName;
  Mutex intake_lock;
  KeptStore kept(database);
  const Outbox outbox{
      .database = database, .key = *key, .intake_lock = intake_lock, .store = &kept};
  const ScanSession session{.id = std::string(32, 'a'), .identity = "inn:1", .cabinet = 7};
  const auto scan = [&](std::string_view id) {
    return enqueue_scan(outbox, session, "0104600000000017", id);
  };
  ASSERT_TRUE(scan("00000000-0000-4000-8000-000000000001").has_value());

  const auto move_store = [&](std::string_view from, std::string_view to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = folder / (std::string(from) + suffix);
      if (fs::exists(file)) fs::rename(file, folder / (std::string(to) + suffix));
    }
  };
  move_store(kDatabaseFileName, "moved.sqlite");
  const auto refused = scan("00000000-0000-4000-8000-000000000002");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ScannerError::Kind::kUnavailable);
  EXPECT_TRUE(refused.error().message.starts_with("Буфер сканера недоступен: "));
  move_store("moved.sqlite", kDatabaseFileName);
  EXPECT_TRUE(scan("00000000-0000-4000-8000-000000000002").has_value()) << "the store is back";
  EXPECT_EQ(pending_count(database), 2);

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
  EXPECT_FALSE(scan("00000000-0000-4000-8000-000000000003").has_value());
  EXPECT_FALSE(fs::exists(database));
}

}  // namespace
}  // namespace orvik::scanner
