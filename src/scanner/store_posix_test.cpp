// SQLite makes the store's journal files itself; on POSIX it gives them the database's permission
// bits, so they are the user's alone as the database is. (On Windows they inherit the private
// folder's entry: the platform's tests show that.)

#include <gtest/gtest.h>

#include <string>

#include "fakes/protected_machine.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/files.hpp"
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

}  // namespace
}  // namespace orvik::scanner
