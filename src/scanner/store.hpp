#pragma once

// The scan store: one SQLite file, `scanner/scanner.sqlite` in the profile folder, that holds the
// outbox of scanned codes (encrypted, never in the clear), the label print jobs, the scanning
// sessions still watched for labels, and the outbox key sealed for the current user on this
// machine. Written ahead (WAL) with full synchronous commits, so an acknowledged scan survives a
// power cut. The file, its journal files and its folder are the user's alone.
// Thread contract: every operation opens its own connection (`Connection::open`); the callers
// serialise their multi-statement sequences with the scanner runtime's locks. While the program
// uses the store it holds it open (`hold_store_open`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "scanner/fernet.hpp"
#include "scanner/scanner_error.hpp"
#include "scanner/sqlite.hpp"

namespace orvik::platform {
class UserDataProtection;
}

namespace orvik::scanner {

inline constexpr std::string_view kDatabaseFileName = "scanner.sqlite";
inline constexpr std::string_view kKeyDescription = "orvik scanner";
// "Ключ буфера сканера недоступен этому пользователю." ("... этому пользователю Windows." on
// Windows): the sealed outbox key does not open for this user on this machine.
[[nodiscard]] std::string key_for_another_user();
inline constexpr std::string_view kKeyDamaged = "Ключ буфера сканера повреждён.";

// The outbox's Fernet key.
using OutboxKey = FernetKey;

// Creates the folder (for the user alone) and the database when missing, creates and migrates the
// schema, then loads the outbox key, creating it on the first start.
[[nodiscard]] std::expected<OutboxKey, ScannerError> init_store(
    const std::filesystem::path& folder, const platform::UserDataProtection& protection);

// The outbox key of the database, created (and sealed) when it has none, inside one immediate
// transaction so that two processes never both create one.
[[nodiscard]] std::expected<OutboxKey, ScannerError> load_outbox_key(
    const std::filesystem::path& database, const platform::UserDataProtection& protection);

// The store held open for as long as the connection returned lives: idle, after one read of the
// database. When the last connection to a written-ahead database closes, SQLite checkpoints the
// log into the file and deletes it; with every operation on a connection of its own, each stored
// scan and each settled reading would pay that checkpoint and a new log, several more flushes to
// the disk. Held open, the log stays and is checkpointed as it grows.
[[nodiscard]] std::expected<Connection, ScannerError> hold_store_open(
    const std::filesystem::path& database);

// The store held open for its writes (as hold_store_open does), opened anew after a failure and
// whenever the database's name no longer names the file the connection has open: a connection
// outlives a rename or a deletion of its file, and scans written through it then would be written
// where the next start never looks. It never creates the file.
// Thread contract: used by one thread at a time (the caller's lock).
class KeptStore {
 public:
  explicit KeptStore(std::filesystem::path database) : database_(std::move(database)) {}

  // The connection, opened when there is none or when its file is no longer the database's.
  [[nodiscard]] std::expected<std::reference_wrapper<Connection>, ScannerError> connection();
  // Success while the connection's file is still the one the database's name names (the same
  // device and file number); otherwise the connection is dropped and the error is the store's
  // unavailability. Asked after a write, before the caller tells anyone that it is safe.
  [[nodiscard]] std::expected<void, ScannerError> check_file();
  // Drops the connection (after a failure): the next use opens the file anew.
  void drop();

 private:
  const std::filesystem::path database_;
  std::optional<Connection> connection_;
  platform::FileIdentity identity_;  // of the file connection_ has open
};

}  // namespace orvik::scanner
