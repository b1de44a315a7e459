#pragma once

// The print jobs of the scan store: one row per job key (a box id, or "reprint:" and the request id),
// kept for good, so that after a crash the program knows whether a label may already have come out.
// A job is 'claimed' before its label is fetched, 'printing' before the image goes to the printer,
// then 'spooled' or 'uncertain'; only a 'claimed' job may enter 'printing'.
// Thread contract: each call opens its own connection; the callers run under the delivery lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner_error.hpp"

namespace orvik::scanner {

struct PrintJob {
  std::int64_t cabinet = 0;
  std::string identity;
  std::string delivery;  // the delivery id the backend knows the attempt by
  std::string state;     // 'claimed', 'printing', 'spooled' or 'uncertain'
  std::int64_t spool = 0;
};

[[nodiscard]] std::expected<std::optional<PrintJob>, ScannerError> find_print_job(
    const std::filesystem::path& database, std::string_view key);
// A new job in 'claimed'.
[[nodiscard]] std::expected<void, ScannerError> claim_print_job(
    const std::filesystem::path& database, std::string_view key, std::int64_t cabinet,
    std::string_view identity, std::string_view delivery);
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
