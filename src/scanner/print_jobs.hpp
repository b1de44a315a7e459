#pragma once

// The print jobs of the scan store: one row per job key (a box id, or "reprint:" and the request
// id), kept for good, so that after a crash the program knows whether a label may already have come
// out. A job is 'claimed' before its label is fetched, 'printing' before the image goes to the
// printer, then 'spooled' or 'uncertain'; only a 'claimed' job may enter 'printing'. Each job names
// the box it prints (`box_id`, added to stores of earlier versions with '' for their rows), so that
// a reprint request id serves one box only.
// Thread contract: each call opens its own connection; the callers run under the delivery lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner_error.hpp"

namespace orvik::scanner {

class Connection;

inline constexpr std::string_view kReprintOfAnotherBox =
    "Идентификатор перепечатки уже использован для другого набора или короба.";

struct PrintJob {
  std::int64_t cabinet = 0;
  std::string identity;
  std::string delivery;  // the delivery id the backend knows the attempt by
  std::string state;     // 'claimed', 'printing', 'spooled' or 'uncertain'
  std::int64_t spool = 0;
  // The box whose label the job prints; empty for a job an earlier version stored, which serves
  // its key whatever box asks, as it did then.
  std::string box;
};

// Adds `box_id` to the print jobs of a store made by an earlier version; nothing when it is there.
[[nodiscard]] std::expected<void, ScannerError> add_print_job_box(Connection& connection);

// The canonical form of a reprint request id as the window may write it (32 hexadecimal digits,
// plain or in 8-4-4-4-12 groups, in braces or after "urn:uuid:", in either case): lower-case
// 8-4-4-4-12. Nullopt for any other text.
[[nodiscard]] std::optional<std::string> canonical_request_id(std::string_view text);
// "reprint:" and the request id.
[[nodiscard]] std::string reprint_key(std::string_view request_id);

[[nodiscard]] std::expected<std::optional<PrintJob>, ScannerError> find_print_job(
    const std::filesystem::path& database, std::string_view key);

// The job of the reprint request whose canonical id is `canonical_id`, with its key: the row under
// reprint_key(canonical_id), or a row an earlier version stored under another spelling of the same
// id. Of several, the one furthest on, so that none that may have printed is passed over:
// 'printing' or 'uncertain', then 'spooled', then 'claimed' (the canonical key first among equals).
struct KeyedPrintJob {
  std::string key;
  PrintJob job;
};
[[nodiscard]] std::expected<std::optional<KeyedPrintJob>, ScannerError> find_reprint_job(
    const std::filesystem::path& database, std::string_view canonical_id);

// A new job in 'claimed' for the box `box`.
[[nodiscard]] std::expected<void, ScannerError> claim_print_job(
    const std::filesystem::path& database, std::string_view key, std::int64_t cabinet,
    std::string_view identity, std::string_view delivery, std::string_view box);
// 'claimed' to 'printing' with the label's checksum; false when the job was not 'claimed' (another
// attempt has it).
[[nodiscard]] std::expected<bool, ScannerError> enter_printing(
    const std::filesystem::path& database, std::string_view key, std::string_view sha256);
[[nodiscard]] std::expected<void, ScannerError> mark_spooled(const std::filesystem::path& database,
                                                             std::string_view key,
                                                             std::int64_t spool);
[[nodiscard]] std::expected<void, ScannerError> mark_uncertain(
    const std::filesystem::path& database, std::string_view key);
[[nodiscard]] std::expected<void, ScannerError> return_to_claimed(
    const std::filesystem::path& database, std::string_view key);

}  // namespace orvik::scanner
