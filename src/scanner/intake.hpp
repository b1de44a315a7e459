#pragma once

// Storing a scan: the code checked, encrypted and written to the outbox as pending, once per
// reading id. The answer {"queued": true, "reading_id"} tells the window that the scan is safe on
// this computer; delivering it is the sender's work.
// Thread contract: any thread may call `enqueue_scan`; the check-and-insert runs under the intake
// lock the caller hands in, so two posts of one reading id never both insert.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/mutex.hpp"
#include "scanner/fernet.hpp"
#include "scanner/outbox.hpp"
#include "scanner/scanner_error.hpp"

namespace orvik::scanner {

inline constexpr std::string_view kBadCode = "Нужна одна марка длиной не более 4096 символов.";
inline constexpr std::string_view kBadReadingId = "Неверный идентификатор скана.";
inline constexpr std::size_t kMaxCodeCharacters = 4096;

class KeptStore;

struct Outbox {
  std::filesystem::path database;
  const FernetKey& key;
  Mutex& intake_lock;
  // The store kept open for the inserts, used only under `intake_lock`: opened anew after a
  // failure, and a scan is answered as stored only while its file is still `database`. None: each
  // insert opens its own connection.
  KeptStore* store PT_GUARDED_BY(intake_lock) = nullptr;
};

// Stores `code` of `session` under `reading_id` (a UUID as the window wrote it; none: a new one).
[[nodiscard]] std::expected<nlohmann::json, ScannerError> enqueue_scan(
    const Outbox& outbox, const ScanSession& session, std::string_view code,
    std::optional<std::string_view> reading_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A new random version-4 UUID in lower-case hyphenated form.
[[nodiscard]] std::string new_reading_id();

// Seconds since 1970 with their fraction; 0 before 1970.
[[nodiscard]] double unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace orvik::scanner
