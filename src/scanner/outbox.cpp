/*
 * Stores scans in the readings table of a SQLite store and reads them back for delivery and for
 * the status view. A scan enters through insert_scan as a pending row holding its token. The
 * sender takes the oldest pending row of an identity with next_pending and ends it with
 * settle_reading, which drops the content. Sessions watched for labels live in delivery_sessions:
 * watch_session adds them, and stop_watching removes one only once none of its readings is
 * pending. Each function takes a database path, and some also take a connection the caller keeps.
 */
#include "scanner/outbox.hpp"

#include <initializer_list>
#include <span>
#include <variant>

#include "scanner/sqlite.hpp"

namespace orvik::scanner {
namespace {

// Both letter cases count, so upper-case UUID text passes.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::expected<void, ScannerError> fail(Connection& connection, ScannerError error) {
  (void)connection.execute("ROLLBACK");
  return std::unexpected(std::move(error));
}

// Runs a statement without parameters or rows from the connection's kept ones.
std::expected<void, ScannerError> run_cached(Connection& connection, std::string_view sql) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(statement.error());
  auto done = statement->get().step();
  // The statement is reset before the result is checked, so the kept statement is ready for its
  // next run even after a failed step.
  statement->get().reset();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  // Only one wrapper is stripped: either "urn:uuid:" (9 characters) or a matching pair of braces.
  // A single unmatched brace is left in place and makes the length wrong.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups are 8-4-4-4-12: characters 0–7, dash, 9–12, dash, 14–17, dash, 19–22, dash,
    // 24–35.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::expected<void, ScannerError> insert_scan(const std::filesystem::path& database,
                                              const ScanSession& session, const NewScan& scan) {
  // Opens a connection for this scan alone; the work is done by the Connection overload.
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(connection.error());
  return insert_scan(*connection, session, scan);
}

// Every way out after BEGIN ends the transaction: the connection may be kept for the next scan.
// The statements are the connection's kept ones, so a scan on a kept connection parses no SQL.
std::expected<void, ScannerError> insert_scan(Connection& connection, const ScanSession& session,
                                              const NewScan& scan) {
  // A transaction that a failed rollback left open would refuse every later scan.
  if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
  // Immediate: the write lock is taken (waiting as long as the busy time-out allows) before the
  // lookup. A deferred transaction whose read snapshot is overtaken by another connection's commit
  // (the sender settling a reading) could not become a writer and would fail at once.
  if (auto begun = run_cached(connection, "BEGIN IMMEDIATE"); !begun) return begun;

  // Looks the reading id up across every session and identity, so an id reused elsewhere is caught
  // below.
  auto lookup =
      connection.cached("SELECT cabinet,session,identity,content_hash FROM readings WHERE id=?");
  if (!lookup) return fail(connection, lookup.error());
  Statement& found_row = *lookup;
  if (auto bound = found_row.bind_text(1, scan.reading_id); !bound) {
    return fail(connection, bound.error());
  }
  auto found = found_row.step();
  if (!found) return fail(connection, found.error());
  if (*found) {
    const bool same_session = found_row.int64(0) == session.cabinet &&
                              found_row.text(1) == session.id &&
                              found_row.text(2) == session.identity;
    // Read before reset, because after a reset the statement no longer holds the row.
    const std::string stored_hash = found_row.text(3);
    found_row.reset();
    if (!same_session) return fail(connection, request_error(kReadingOfAnotherSession));
    // An empty stored hash accepts any content; otherwise the hashes must match exactly, so a
    // stored "aa…" against a new "bb…" gives kRetryChanged.
    if (!stored_hash.empty() && stored_hash != scan.content_hash) {
      return fail(connection, request_error(kRetryChanged));
    }
    // A retry of a stored scan commits without writing and ends here, before the capacity count,
    // so it is answered even when the outbox is full.
    if (auto committed = run_cached(connection, "COMMIT"); !committed) {
      return fail(connection, committed.error());
    }
    return {};
  }

  // Counts the pending readings of every identity, not only this session's, so one identity's
  // backlog can fill the outbox for all.
  auto count = connection.cached("SELECT COUNT(*) FROM readings WHERE state='pending'");
  if (!count) return fail(connection, count.error());
  Statement& pending = *count;
  auto counted = pending.step();
  if (!counted) return fail(connection, counted.error());
  // At 9,999 pending the scan is stored as the 10,000th; at 10,000 the next one is refused. A step
  // with no row yields false, which counts as not full.
  const bool full = *counted && pending.int64(0) >= kOutboxCapacity;
  pending.reset();
  if (full) {
    return fail(connection,
                ScannerError{ScannerError::Kind::kCapacity, std::string(kOutboxFull)});
  }

  auto insert = connection.cached(
      "INSERT INTO readings(id,cabinet,session,identity,content,created,content_hash) "
      "VALUES(?,?,?,?,?,?,?)");
  if (!insert) return fail(connection, insert.error());
  Statement& row = *insert;
  // The token's characters are bound as raw bytes, as a blob.
  const std::span<const std::uint8_t> token(
      reinterpret_cast<const std::uint8_t*>(scan.token.data()), scan.token.size());
  // Every bind in the list runs, left to right, before the loop checks for the first failure.
  for (auto bound : {row.bind_text(1, scan.reading_id), row.bind_int64(2, session.cabinet),
                     row.bind_text(3, session.id), row.bind_text(4, session.identity),
                     row.bind_blob(5, token), row.bind_double(6, scan.created),
                     row.bind_text(7, scan.content_hash)}) {
    if (!bound) return fail(connection, bound.error());
  }
  if (auto done = row.step(); !done) return fail(connection, done.error());
  if (auto committed = run_cached(connection, "COMMIT"); !committed) {
    return fail(connection, committed.error());
  }
  return {};
}

// Writes outside a transaction, with a statement prepared for this call rather than a kept one.
// The row has state 'error' and no content, so next_pending and both pending counts leave it out.
std::expected<void, ScannerError> insert_error_row(const std::filesystem::path& database,
                                                   const ScanSession* session,
                                                   std::string_view reading_id,
                                                   std::string_view message, double created) {
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(connection.error());
  auto insert = connection->prepare(
      "INSERT INTO readings(id,cabinet,session,identity,content,state,message,created) "
      "VALUES(?,?,?,?,NULL,?,?,?)");
  if (!insert) return std::unexpected(insert.error());
  const ScanSession none;
  // Without a session the row gets a default ScanSession: cabinet 0, with an empty session and
  // identity.
  const ScanSession& owner = session != nullptr ? *session : none;
  for (auto bound : {insert->bind_text(1, reading_id), insert->bind_int64(2, owner.cabinet),
                     insert->bind_text(3, owner.id), insert->bind_text(4, owner.identity),
                     insert->bind_text(5, "error"), insert->bind_text(6, message),
                     insert->bind_double(7, created)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = insert->step(); !done) return std::unexpected(done.error());
  return {};
}

namespace {

// Runs `sql` with text and integer parameters and hands each row to `row`.
template <typename Store>
std::expected<void, ScannerError> query(Store& database, std::string_view sql,
                                        std::initializer_list<Parameter> parameters,
                                        const std::function<void(const Statement&)>& row) {
  // The path or connection goes straight to run_statement, and its success value is dropped.
  auto done = run_statement(database, sql, parameters, row);
  if (!done) return std::unexpected(done.error());
  return {};
}

template <typename Store>
std::expected<std::optional<PendingReading>, ScannerError> next_pending_in(
    Store& database, std::string_view identity) {
  // Stays nullopt when no row matches; ORDER BY rowid with LIMIT 1 gives the earliest inserted
  // pending reading of the identity.
  std::optional<PendingReading> next;
  auto done = query(database,
                    "SELECT id,cabinet,session,content FROM readings WHERE state='pending' AND "
                    "identity=? ORDER BY rowid LIMIT 1",
                    {identity}, [&next](const Statement& row) {
                      next = PendingReading{row.text(0), row.int64(1), row.text(2), row.blob(3)};
                    });
  if (!done) return std::unexpected(done.error());
  return next;
}

template <typename Store>
std::expected<void, ScannerError> settle_reading_in(Store& database, std::string_view id,
                                                    std::string_view state,
                                                    std::string_view message) {
  // Clearing content drops the token once delivery has ended; the row, with its state and message,
  // stays for the status view.
  return query(database, "UPDATE readings SET state=?,message=?,content=NULL WHERE id=?",
               {state, message, id}, [](const Statement&) {});
}

}  // namespace

std::expected<std::optional<PendingReading>, ScannerError> next_pending(
    const std::filesystem::path& database, std::string_view identity) {
  return next_pending_in(database, identity);
}

std::expected<std::optional<PendingReading>, ScannerError> next_pending(
    Connection& connection, std::string_view identity) {
  return next_pending_in(connection, identity);
}

std::expected<void, ScannerError> settle_reading(const std::filesystem::path& database,
                                                 std::string_view id, std::string_view state,
                                                 std::string_view message) {
  return settle_reading_in(database, id, state, message);
}

std::expected<void, ScannerError> settle_reading(Connection& connection, std::string_view id,
                                                 std::string_view state,
                                                 std::string_view message) {
  return settle_reading_in(connection, id, state, message);
}

std::expected<void, ScannerError> watch_session(const std::filesystem::path& database,
                                                const ScanSession& session) {
  // Values are bound in the table's column order: cabinet, session, identity. OR IGNORE lets a
  // session that is watched again keep its one row instead of failing.
  return query(database, "INSERT OR IGNORE INTO delivery_sessions VALUES(?,?,?)",
               {session.cabinet, std::string_view(session.id), std::string_view(session.identity)},
               [](const Statement&) {});
}

std::expected<std::vector<std::pair<std::int64_t, std::string>>, ScannerError> watched_sessions(
    const std::filesystem::path& database, std::string_view identity) {
  std::vector<std::pair<std::int64_t, std::string>> sessions;
  // No ORDER BY, so the sessions come in whatever order the database returns.
  auto done = query(database, "SELECT cabinet,session FROM delivery_sessions WHERE identity=?",
                    {identity}, [&sessions](const Statement& row) {
                      sessions.emplace_back(row.int64(0), row.text(1));
                    });
  if (!done) return std::unexpected(done.error());
  return sessions;
}

std::expected<void, ScannerError> stop_watching(const std::filesystem::path& database,
                                                const ScanSession& session) {
  const std::string_view id = session.id;
  const std::string_view identity = session.identity;
  // The pending check and the delete are one statement. While any reading of the session is
  // pending, nothing is removed and the call still succeeds. The session's values are bound twice:
  // once for the DELETE and once for the NOT EXISTS subquery.
  return query(database,
               "DELETE FROM delivery_sessions WHERE cabinet=? AND session=? AND identity=? AND "
               "NOT EXISTS(SELECT 1 FROM readings WHERE cabinet=? AND session=? AND identity=? "
               "AND state='pending')",
               {session.cabinet, id, identity, session.cabinet, id, identity},
               [](const Statement&) {});
}

std::expected<std::vector<ReadingStatus>, ScannerError> recent_readings(
    const std::filesystem::path& database, const ScanSession& session) {
  std::vector<ReadingStatus> readings;
  // Newest first by rowid, and at most 50 rows.
  auto done = query(database,
                    "SELECT id,state,message FROM readings WHERE identity=? AND cabinet=? AND "
                    "session=? ORDER BY rowid DESC LIMIT 50",
                    {std::string_view(session.identity), session.cabinet,
                     std::string_view(session.id)},
                    [&readings](const Statement& row) {
                      readings.push_back({row.text(0), row.text(1), row.text(2)});
                    });
  if (!done) return std::unexpected(done.error());
  return readings;
}

std::expected<std::int64_t, ScannerError> pending_count(const std::filesystem::path& database) {
  std::int64_t count = 0;
  // Counts every identity, which is the same count insert_scan measures against kOutboxCapacity.
  auto done = query(database, "SELECT COUNT(*) FROM readings WHERE state='pending'", {},
                    [&count](const Statement& row) { count = row.int64(0); });
  if (!done) return std::unexpected(done.error());
  return count;
}

std::expected<std::int64_t, ScannerError> pending_count_of(const std::filesystem::path& database,
                                                           std::string_view identity) {
  std::int64_t count = 0;
  auto done = query(database,
                    "SELECT COUNT(*) FROM readings WHERE state='pending' AND identity=?",
                    {identity}, [&count](const Statement& row) { count = row.int64(0); });
  if (!done) return std::unexpected(done.error());
  return count;
}

std::expected<std::vector<std::pair<std::string, std::string>>, ScannerError> open_print_jobs(
    const std::filesystem::path& database, std::string_view identity) {
  std::vector<std::pair<std::string, std::string>> jobs;
  // Only 'printing' and 'uncertain' jobs are listed, so 'spooled' and any other state are left
  // out; each pair is (box, state).
  auto done = query(database,
                    "SELECT box,state FROM print_jobs WHERE state IN ('printing','uncertain') AND "
                    "identity=?",
                    {identity},
                    [&jobs](const Statement& row) { jobs.emplace_back(row.text(0), row.text(1)); });
  if (!done) return std::unexpected(done.error());
  return jobs;
}

}  // namespace orvik::scanner
