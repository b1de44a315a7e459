#pragma once

// A thin owner of SQLite connections and prepared statements for the scan store. Every failure is
// the store's unavailability error, "Буфер сканера недоступен: {}" with SQLite's own text.
// Thread contract: a connection and its statements belong to one thread at a time; each operation
// of the store opens its own connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <variant>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "scanner/scanner_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvik::scanner {

inline constexpr std::string_view kStoreUnavailable = "Буфер сканера недоступен: {}";

// The unavailability error with `detail` in its slot.
[[nodiscard]] ScannerError store_unavailable(std::string_view detail);

class Statement;

class Connection {
 public:
  // Opens the database read-write, creating it when missing, with a busy time-out of 30 seconds,
  // full synchronous writes and foreign keys as SQLite leaves them.
  [[nodiscard]] static std::expected<Connection, ScannerError> open(
      const std::filesystem::path& database);
  // The same for a database file that exists: a missing one is an error, and nothing is created.
  [[nodiscard]] static std::expected<Connection, ScannerError> open_existing(
      const std::filesystem::path& database);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters.
  [[nodiscard]] std::expected<void, ScannerError> execute(std::string_view sql);
  [[nodiscard]] std::expected<Statement, ScannerError> prepare(std::string_view sql);
  // The statement `sql`, prepared once for the life of the connection and kept: reset, with its
  // parameters cleared, each time it is asked for. For the statements a kept connection runs for
  // every scan; the reference holds until the connection is closed or moved from.
  [[nodiscard]] std::expected<std::reference_wrapper<Statement>, ScannerError> cached(
      std::string_view sql);
  // The rows the last finished INSERT, UPDATE or DELETE changed.
  [[nodiscard]] std::int64_t changes() const;
  // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
  [[nodiscard]] bool in_transaction() const;

 private:
  // Defined where Statement is complete: the member cache's clean-up needs its size.
  explicit Connection(sqlite3* handle);
  [[nodiscard]] static std::expected<Connection, ScannerError> open_with(
      const std::filesystem::path& database, int flags);
  [[nodiscard]] ScannerError error() const;

  sqlite3* handle_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  [[nodiscard]] std::expected<void, ScannerError> bind_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, ScannerError> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, ScannerError> bind_double(int index, double value);
  [[nodiscard]] std::expected<void, ScannerError> bind_blob(int index,
                                                            std::span<const std::uint8_t> bytes);

  // True when a row is ready, false when the statement is done.
  [[nodiscard]] std::expected<bool, ScannerError> step();
  // Ends the statement's run so that it holds no read of the database; it may then run again.
  void reset();

  // Columns of the current row, numbered from 0.
  [[nodiscard]] bool is_blob(int column) const;
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::string blob(int column) const;
  [[nodiscard]] std::int64_t int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* connection, sqlite3_stmt* handle) : connection_(connection), handle_(handle) {}
  [[nodiscard]] std::expected<void, ScannerError> checked(int code) const;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* handle_ = nullptr;
};

// Runs one statement with text and integer parameters on a connection of its own, handing every row
// to `row`; the number of rows it changed.
using Parameter = std::variant<std::string_view, std::int64_t>;
[[nodiscard]] std::expected<std::int64_t, ScannerError> run_statement(
    const std::filesystem::path& database, std::string_view sql,
    std::initializer_list<Parameter> parameters,
    const std::function<void(const Statement&)>& row = {});
// The same on a kept connection, with the statement kept by the connection.
[[nodiscard]] std::expected<std::int64_t, ScannerError> run_statement(
    Connection& connection, std::string_view sql, std::initializer_list<Parameter> parameters,
    const std::function<void(const Statement&)>& row = {});

}  // namespace orvik::scanner
