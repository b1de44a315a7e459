#pragma once

// The outbox rows of the scan store: a scan stored once per reading id (a repeated post of the same
// scan is harmless), the capacity of 10,000 pending scans, and the error rows the operator sees.
// Thread contract: `insert_scan` runs under the scanner runtime's intake lock, which makes its
// check-and-insert exact; each call opens its own connection, but for the inserts on a connection
// the caller keeps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/scanner_error.hpp"

namespace orvik::scanner {

class Connection;

inline constexpr std::int64_t kOutboxCapacity = 10'000;
inline constexpr std::string_view kOutboxFull =
    "Буфер компьютера заполнен. Остановите сканер и дождитесь обработки; сканы из открытого окна "
    "будут сохранены автоматически.";
inline constexpr std::string_view kRetryChanged = "Содержимое повтора скана изменилось.";
inline constexpr std::string_view kReadingOfAnotherSession =
    "Идентификатор скана принадлежит другому сеансу.";

// The scanning session a scan belongs to.
struct ScanSession {
  std::string id;        // 32 lower-case hexadecimal digits
  std::string identity;  // the workstation identity
  std::int64_t cabinet = 0;
};

struct NewScan {
  std::string_view reading_id;
  std::string_view content_hash;  // SHA-256 of the code, lower-case hexadecimal
  std::string_view token;         // the code's Fernet token
  double created = 0;             // seconds since 1970
};

// Stores `scan` as pending, in one transaction: a reading id already stored for this session with
// the same content (or a row from before content hashes) is success without a second row; with
// other content, or for another session, a request error; a new scan beyond the capacity is a
// capacity error.
[[nodiscard]] std::expected<void, ScannerError> insert_scan(const std::filesystem::path& database,
                                                            const ScanSession& session,
                                                            const NewScan& scan);
// The same on a connection the caller keeps for its inserts; the transaction is ended on every
// way out.
[[nodiscard]] std::expected<void, ScannerError> insert_scan(Connection& connection,
                                                            const ScanSession& session,
                                                            const NewScan& scan);

// An error row (state 'error', no content) for the operator; `session` none: no session was
// active.
[[nodiscard]] std::expected<void, ScannerError> insert_error_row(
    const std::filesystem::path& database, const ScanSession* session, std::string_view reading_id,
    std::string_view message, double created);

// The oldest pending reading of an identity, as the sender delivers it.
struct PendingReading {
  std::string id;
  std::int64_t cabinet = 0;
  std::string session;
  std::string token;
};
[[nodiscard]] std::expected<std::optional<PendingReading>, ScannerError> next_pending(
    const std::filesystem::path& database, std::string_view identity);
[[nodiscard]] std::expected<std::optional<PendingReading>, ScannerError> next_pending(
    Connection& connection, std::string_view identity);

// Ends a reading's delivery: `state` 'accepted' or 'rejected', its content dropped.
[[nodiscard]] std::expected<void, ScannerError> settle_reading(
    const std::filesystem::path& database, std::string_view id, std::string_view state,
    std::string_view message);
[[nodiscard]] std::expected<void, ScannerError> settle_reading(Connection& connection,
                                                               std::string_view id,
                                                               std::string_view state,
                                                               std::string_view message);

// Scanning sessions whose boxes are watched for labels.
[[nodiscard]] std::expected<void, ScannerError> watch_session(const std::filesystem::path& database,
                                                              const ScanSession& session);
[[nodiscard]] std::expected<std::vector<std::pair<std::int64_t, std::string>>, ScannerError>
watched_sessions(const std::filesystem::path& database, std::string_view identity);
// Stops watching a session unless some of its readings are still pending.
[[nodiscard]] std::expected<void, ScannerError> stop_watching(
    const std::filesystem::path& database, const ScanSession& session);

// The status view: the session's newest 50 readings, the identity's pending count, and the print
// jobs of the identity that are printing or uncertain.
struct ReadingStatus {
  std::string id;
  std::string state;
  std::string message;
  friend bool operator==(const ReadingStatus&, const ReadingStatus&) = default;
};
[[nodiscard]] std::expected<std::vector<ReadingStatus>, ScannerError> recent_readings(
    const std::filesystem::path& database, const ScanSession& session);
// The readings waiting for delivery: of every identity, and of one.
[[nodiscard]] std::expected<std::int64_t, ScannerError> pending_count(
    const std::filesystem::path& database);
[[nodiscard]] std::expected<std::int64_t, ScannerError> pending_count_of(
    const std::filesystem::path& database, std::string_view identity);
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, ScannerError>
open_print_jobs(const std::filesystem::path& database, std::string_view identity);

// Whether `text` is a UUID as callers write them: 32 hexadecimal digits, plain or in the 8-4-4-4-12
// groups, optionally in braces or after "urn:uuid:"; either case.
[[nodiscard]] bool is_uuid_text(std::string_view text);

}  // namespace orvik::scanner
