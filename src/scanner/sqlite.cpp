/*
 * Wraps the SQLite C API for the scanner store. Connection owns a database handle plus a cache of
 * persistent prepared statements, kept by SQL text. Statement owns one compiled statement and
 * reads columns from the current row. run_statement binds parameters by position, steps through
 * every row into an optional callback and returns the connection's change count. Every failure
 * becomes a kUnavailable ScannerError built from kStoreUnavailable and SQLite's message. Cached
 * statements are finalized before their handle closes.
 */
#include "scanner/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <utility>

#include "common/files.hpp"

namespace orvik::scanner {
namespace {

// A locked database is retried for up to 30 s before a step fails with a busy error.
constexpr int kBusyTimeoutMs = 30'000;

}  // namespace

ScannerError store_unavailable(std::string_view detail) {
  return ScannerError{ScannerError::Kind::kUnavailable,
                      fmt::format(fmt::runtime(kStoreUnavailable), detail)};
}

std::expected<Connection, ScannerError> Connection::open(const std::filesystem::path& database) {
  // Creates the database file when it is missing.
  return open_with(database, SQLITE_OPEN_CREATE);
}

std::expected<Connection, ScannerError> Connection::open_existing(
    const std::filesystem::path& database) {
  // Without SQLITE_OPEN_CREATE, a missing file fails to open instead of being created.
  return open_with(database, 0);
}

std::expected<Connection, ScannerError> Connection::open_with(const std::filesystem::path& database,
                                                              int flags) {
  sqlite3* handle = nullptr;
  // SQLite takes the name in UTF-8 on every system.
  const std::string name = utf8_of(database);
  // NOMUTEX leaves the handle without its own lock, so a connection must not be used by two
  // threads at once. URI lets the name be a file: URI.
  const int code = sqlite3_open_v2(
      name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | flags,
      nullptr);
  // Wrapped before the code is checked: SQLite can return a handle even when opening fails, and
  // the destructor then closes it on every early return.
  Connection connection(handle);
  if (code != SQLITE_OK) {
    return std::unexpected(store_unavailable(handle != nullptr ? sqlite3_errmsg(handle)
                                                               : sqlite3_errstr(code)));
  }
  // Reads the message from the handle that is now open.
  if (sqlite3_busy_timeout(handle, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(connection.error());
  }
  // An acknowledged scan survives a power cut: every commit reaches the disk.
  if (auto full = connection.execute("PRAGMA synchronous=FULL"); !full) {
    return std::unexpected(full.error());
  }
  return connection;
}

Connection::Connection(sqlite3* handle) : handle_(handle) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old statements are finalized before the old handle closes, the same order the destructor
    // keeps.
    cache_.clear();
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.clear();  // the statements are finalized before their connection closes
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

ScannerError Connection::error() const { return store_unavailable(sqlite3_errmsg(handle_)); }

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

namespace {

// Binds parameters to placeholders 1, 2, … in order: a string_view as text, otherwise as int64.
// For example {"abc", 5} binds ?1 to text "abc" and ?2 to 5. It then steps until SQLITE_DONE,
// handing each row to `row` when one is given.
std::expected<std::int64_t, ScannerError> run_prepared(
    Connection& connection, Statement& statement, std::initializer_list<Parameter> parameters,
    const std::function<void(const Statement&)>& row) {
  int index = 0;
  for (const Parameter& parameter : parameters) {
    ++index;
    const auto bound = std::holds_alternative<std::string_view>(parameter)
                           ? statement.bind_text(index, std::get<std::string_view>(parameter))
                           : statement.bind_int64(index, std::get<std::int64_t>(parameter));
    if (!bound) return std::unexpected(bound.error());
  }
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    // Done: the count comes from the connection, not the statement.
    if (!*more) return connection.changes();
    if (row) row(statement);
  }
}

}  // namespace

// Opens a fresh connection and compiles the statement once. Both are closed on return, so nothing
// is cached across calls.
std::expected<std::int64_t, ScannerError> run_statement(
    const std::filesystem::path& database, std::string_view sql,
    std::initializer_list<Parameter> parameters, const std::function<void(const Statement&)>& row) {
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return run_prepared(*connection, *statement, parameters, row);
}

std::expected<std::int64_t, ScannerError> run_statement(
    Connection& connection, std::string_view sql, std::initializer_list<Parameter> parameters,
    const std::function<void(const Statement&)>& row) {
  // Reuses the compiled statement kept for this exact SQL text, or compiles and keeps it.
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(statement.error());
  auto done = run_prepared(connection, *statement, parameters, row);
  // Reset even after a failure, so the kept statement holds no read transaction open until its
  // next use.
  statement->get().reset();
  return done;
}

std::expected<void, ScannerError> Connection::execute(std::string_view sql) {
  // Copied because sqlite3_exec needs a NUL-terminated string, which a string_view may not end
  // with.
  const std::string text(sql);
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<Statement, ScannerError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  // The explicit length means no NUL is needed. Only the first statement in the text is compiled.
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return Statement(handle_, handle);
}

std::expected<std::reference_wrapper<Statement>, ScannerError> Connection::cached(
    std::string_view sql) {
  // A linear search by the exact SQL text. Texts that differ only in spacing are kept as separate
  // entries.
  for (auto& [text, statement] : cache_) {
    if (text == sql) {
      // A reused statement starts with no leftover row and no bindings, so placeholders left
      // unbound by this call read as NULL rather than keeping earlier values.
      statement->reset();
      sqlite3_clear_bindings(statement->handle_);
      return std::ref(*statement);
    }
  }
  sqlite3_stmt* handle = nullptr;
  // PERSISTENT tells SQLite the statement will be kept and reused.
  if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &handle, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  // Each Statement has its own heap allocation, so the returned reference stays valid when cache_
  // grows.
  auto& kept = cache_.emplace_back(std::string(sql),
                                   std::unique_ptr<Statement>(new Statement(handle_, handle)));
  return std::ref(*kept.second);
}

// Autocommit is off only while an explicit transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_finalize(handle_);
    connection_ = other.connection_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (handle_ != nullptr) sqlite3_finalize(handle_);
}

// The error text comes from the owning connection, which holds the last error message.
std::expected<void, ScannerError> Statement::checked(int code) const {
  if (code != SQLITE_OK) return std::unexpected(store_unavailable(sqlite3_errmsg(connection_)));
  return {};
}

std::expected<void, ScannerError> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive the bind.
  return checked(sqlite3_bind_text(handle_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT));
}

std::expected<void, ScannerError> Statement::bind_int64(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(handle_, index, value));
}

std::expected<void, ScannerError> Statement::bind_double(int index, double value) {
  return checked(sqlite3_bind_double(handle_, index, value));
}

std::expected<void, ScannerError> Statement::bind_blob(int index,
                                                       std::span<const std::uint8_t> bytes) {
  // Copied as well. An empty span whose data() is null binds SQL NULL, not an empty blob.
  return checked(sqlite3_bind_blob(handle_, index, bytes.data(), static_cast<int>(bytes.size()),
                                   SQLITE_TRANSIENT));
}

std::expected<bool, ScannerError> Statement::step() {
  const int code = sqlite3_step(handle_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Any other code, including busy after the time-out, is an error.
  return std::unexpected(store_unavailable(sqlite3_errmsg(connection_)));
}

void Statement::reset() { sqlite3_reset(handle_); }

bool Statement::is_blob(int column) const {
  return sqlite3_column_type(handle_, column) == SQLITE_BLOB;
}

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, which SQLite requires for the count to describe
  // that text. A NULL column gives "".
  const auto* bytes = sqlite3_column_text(handle_, column);
  const int size = sqlite3_column_bytes(handle_, column);
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes),
                                                        static_cast<std::size_t>(size));
}

std::string Statement::blob(int column) const {
  // A NULL or zero-length column gives a null pointer, so it reads as "".
  const void* bytes = sqlite3_column_blob(handle_, column);
  const int size = sqlite3_column_bytes(handle_, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes),
                                                        static_cast<std::size_t>(size));
}

// A NULL column reads as 0.
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(handle_, column); }

}  // namespace orvik::scanner
