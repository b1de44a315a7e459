/*
 * enqueue_scan refuses a code that is empty, is not UTF-8 or exceeds 4096 characters. It then
 * takes or generates a reading id, hashes the code with SHA-256 and encrypts it with the outbox
 * key. Only then does it take the intake lock and insert, either through the kept store or by
 * opening the database path. The answer carries the reading id used.
 */
#include "scanner/intake.hpp"

#include <string>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "scanner/store.hpp"

namespace orvik::scanner {
std::string new_reading_id() {
  // Splits the hex at offsets 8, 12, 16 and 20 into the hyphenated 8-4-4-4-12 form.
  const std::string hex = random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

double unix_seconds(std::chrono::system_clock::time_point time) {
  const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
  // Times before the epoch count negative and are clamped to 0.
  return seconds < 0 ? 0 : seconds;
}

namespace {

// The insert on the kept store: a failure of the store drops its connection, so the next scan
// opens it anew; a stored scan counts only while the connection's file is still the store's.
std::expected<void, ScannerError> insert_kept(KeptStore& store, const ScanSession& session,
                                              const NewScan& scan) {
  // Only a kUnavailable insert error drops the connection, so any other refusal keeps it open for
  // the next scan.
  auto connection = store.connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto stored = insert_scan(connection->get(), session, scan); !stored) {
    if (stored.error().kind == ScannerError::Kind::kUnavailable) store.drop();
    return stored;
  }
  // A successful insert still fails if check_file finds the connection's file is no longer the
  // store's.
  return store.check_file();
}

}  // namespace

std::expected<nlohmann::json, ScannerError> enqueue_scan(const Outbox& outbox,
                                                         const ScanSession& session,
                                                         std::string_view code,
                                                         std::optional<std::string_view> reading_id,
                                                         std::chrono::system_clock::time_point now) {
  // Invalid UTF-8 counts as 0 characters and is refused like an empty code. The limit counts code
  // points, not bytes, so 4096 two-byte letters (8192 bytes) pass.
  const std::size_t characters = is_valid_utf8(code) ? count_code_points(code) : 0;
  if (characters < 1 || characters > kMaxCodeCharacters) {
    return std::unexpected(request_error(kBadCode));
  }
  std::string id;
  if (reading_id) {
    if (!is_uuid_text(*reading_id)) return std::unexpected(request_error(kBadReadingId));
    id = std::string(*reading_id);
  } else {
    id = new_reading_id();
  }
  const std::string hash = sha256_hex(code);
  // The token takes whole seconds, while created keeps the fraction through unix_seconds.
  const std::int64_t whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string token = fernet_encrypt(outbox.key, code, whole_seconds);

  const NewScan scan{
      .reading_id = id, .content_hash = hash, .token = token, .created = unix_seconds(now)};
  // Only the insert runs under the lock, so two posts with one reading id are inserted one after
  // the other.
  MutexLock lock(outbox.intake_lock);
  if (auto stored = outbox.store != nullptr ? insert_kept(*outbox.store, session, scan)
                                            : insert_scan(outbox.database, session, scan);
      !stored) {
    return std::unexpected(stored.error());
  }
  return nlohmann::json{{"queued", true}, {"reading_id", id}};
}

}  // namespace orvik::scanner
