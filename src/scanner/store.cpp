#include "scanner/store.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <set>
#include <span>
#include <string>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/user_data_protection.hpp"
#include "scanner/print_jobs.hpp"
#include "scanner/sqlite.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

namespace fs = std::filesystem;

// The schema as the first versions wrote it; `content_hash` comes by migration, also to a new file.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS readings(id TEXT PRIMARY KEY,cabinet INTEGER NOT NULL,"
    "session TEXT NOT NULL,identity TEXT NOT NULL,content BLOB,"
    "state TEXT NOT NULL DEFAULT 'pending',message TEXT NOT NULL DEFAULT '',"
    "created REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS print_jobs(box TEXT PRIMARY KEY,cabinet INTEGER NOT NULL,"
    "identity TEXT NOT NULL,delivery TEXT NOT NULL,state TEXT NOT NULL,"
    "sha256 TEXT NOT NULL DEFAULT '',spool INTEGER NOT NULL DEFAULT 0)";
constexpr std::string_view kAddContentHash =
    "ALTER TABLE readings ADD COLUMN content_hash TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kCreateDeliverySessions =
    "CREATE TABLE IF NOT EXISTS delivery_sessions(cabinet INTEGER NOT NULL,session TEXT NOT "
    "NULL,identity TEXT NOT NULL,PRIMARY KEY(cabinet,session,identity))";
constexpr std::string_view kCreateKeys =
    "CREATE TABLE IF NOT EXISTS scanner_keys(name TEXT PRIMARY KEY,wrapped BLOB NOT NULL)";
// Indexes that serve the pending, status and watching queries, so that a year of history costs
// the idle sender nothing. The pending ones hold only pending rows.
constexpr std::string_view kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS readings_pending ON readings(identity) WHERE state='pending';"
    "CREATE INDEX IF NOT EXISTS readings_pending_session ON readings(identity,cabinet,session) "
    "WHERE state='pending';"
    "CREATE INDEX IF NOT EXISTS readings_session ON readings(identity,cabinet,session);"
    "CREATE INDEX IF NOT EXISTS print_jobs_open ON print_jobs(identity) "
    "WHERE state IN ('printing','uncertain')";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, ScannerError> create_schema(const fs::path& database) {
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(connection.error());
  if (auto created = connection->execute(kCreateTables); !created) return created;

  auto columns = connection->prepare("PRAGMA table_info(readings)");
  if (!columns) return std::unexpected(columns.error());
  std::set<std::string> names;
  for (;;) {
    auto row = columns->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.insert(columns->text(1));
  }
  if (!names.contains("content_hash")) {
    if (auto added = connection->execute(kAddContentHash); !added) return added;
  }
  if (auto added = add_print_job_box(*connection); !added) return added;
  if (auto created = connection->execute(kCreateDeliverySessions); !created) return created;
  if (auto indexed = connection->execute(kCreateIndexes); !indexed) return indexed;
  // Written ahead: readers never wait for the writer, and a commit is one append to the log.
  return connection->execute("PRAGMA journal_mode=WAL");
}

// The sealed key of the database, made and stored when there is none.
std::expected<std::string, ScannerError> sealed_key(Connection& connection,
                                                    const platform::UserDataProtection& protection) {
  auto select = connection.prepare("SELECT wrapped FROM scanner_keys WHERE name='outbox'");
  if (!select) return std::unexpected(select.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    if (!select->is_blob(0)) {
      return std::unexpected(store_unavailable("datatype mismatch: the outbox key is not a blob"));
    }
    return select->blob(0);
  }

  std::string text = FernetKey::generate().to_base64();
  auto wrapped = protection.protect(bytes_of(text), kKeyDescription);
  OPENSSL_cleanse(text.data(), text.size());
  if (!wrapped) return std::unexpected(store_unavailable(wrapped.error()));

  auto insert = connection.prepare("INSERT INTO scanner_keys VALUES('outbox',?)");
  if (!insert) return std::unexpected(insert.error());
  if (auto bound = insert->bind_blob(1, *wrapped); !bound) return std::unexpected(bound.error());
  if (auto done = insert->step(); !done) return std::unexpected(done.error());
  return std::string(wrapped->begin(), wrapped->end());
}

}  // namespace

std::string key_for_another_user() {
  return "Ключ буфера сканера недоступен " +
         std::string(platform::UserDataProtection::this_user_words()) + ".";
}

std::expected<OutboxKey, ScannerError> init_store(const fs::path& folder,
                                                  const platform::UserDataProtection& protection) {
  if (auto created = platform::create_private_directories(folder); !created) {
    return std::unexpected(store_unavailable(created.error()));
  }
  const fs::path database = folder / kDatabaseFileName;
  // Made for the user alone before SQLite opens it: its journal files take the same mode.
  if (!platform::append_to_file(database, "")) {
    return std::unexpected(store_unavailable("the database file cannot be created"));
  }
  if (auto schema = create_schema(database); !schema) return std::unexpected(schema.error());
  return load_outbox_key(database, protection);
}

std::expected<Connection, ScannerError> hold_store_open(const fs::path& database) {
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(connection.error());
  // The first read opens the log and its index; the connection keeps them, and its shared lock on
  // the file, until it closes.
  if (auto read = connection->execute("SELECT COUNT(*) FROM sqlite_master"); !read) {
    return std::unexpected(read.error());
  }
  return std::move(*connection);
}

namespace {

constexpr std::string_view kFileMoved =
    "the scan store's file was moved, replaced or deleted while the program ran";

}  // namespace

std::expected<std::reference_wrapper<Connection>, ScannerError> KeptStore::connection() {
  // A connection whose file is no longer the store's is dropped here and opened anew below.
  if (connection_) (void)check_file();
  if (!connection_) {
    // Looked at before and after the open: a file swapped in between is not taken for the store.
    const auto before = platform::file_identity(database_);
    if (!before) return std::unexpected(store_unavailable(before.error()));
    auto opened = Connection::open_existing(database_);
    if (!opened) return std::unexpected(opened.error());
    if (auto read = opened->execute("SELECT COUNT(*) FROM sqlite_master"); !read) {
      return std::unexpected(read.error());
    }
    const auto after = platform::file_identity(database_);
    if (!after || *after != *before) return std::unexpected(store_unavailable(kFileMoved));
    connection_.emplace(std::move(*opened));
    identity_ = *before;
  }
  return std::ref(*connection_);
}

std::expected<void, ScannerError> KeptStore::check_file() {
  const auto now = platform::file_identity(database_);
  if (connection_ && now && *now == identity_) return {};
  drop();
  return std::unexpected(store_unavailable(kFileMoved));
}

void KeptStore::drop() { connection_.reset(); }

std::expected<OutboxKey, ScannerError> load_outbox_key(
    const fs::path& database, const platform::UserDataProtection& protection) {
  std::string wrapped;
  {
    auto connection = Connection::open(database);
    if (!connection) return std::unexpected(connection.error());
    if (auto created = connection->execute(kCreateKeys); !created) {
      return std::unexpected(created.error());
    }
    if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(begun.error());
    }
    auto sealed = sealed_key(*connection, protection);
    if (!sealed) {
      (void)connection->execute("ROLLBACK");
      return std::unexpected(sealed.error());
    }
    if (auto committed = connection->execute("COMMIT"); !committed) {
      (void)connection->execute("ROLLBACK");
      return std::unexpected(committed.error());
    }
    wrapped = std::move(*sealed);
  }
  auto text = protection.unprotect(bytes_of(wrapped));
  if (!text) {
    trace("scanner: the outbox key cannot be opened: {}", text.error());
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, key_for_another_user()});
  }
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  // The key text with white space around it trimmed, as it may have been written by hand.
  std::optional<FernetKey> key;
  if (is_valid_utf8(view)) {
    if (auto read = FernetKey::from_base64(trim(view))) key.emplace(std::move(*read));
  }
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) {
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, std::string(kKeyDamaged)});
  }
  return std::move(*key);
}

}  // namespace orvik::scanner
