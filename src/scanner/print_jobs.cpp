/*
 * Keeps one row per print job key in print_jobs and moves it through its states. Every call takes
 * the database path, not a connection, and runs a single statement through run_statement.
 * claim_print_job inserts a job as 'claimed'. enter_printing moves it to 'printing' only from
 * 'claimed'. The other setters write 'spooled', 'uncertain' or 'claimed' unconditionally.
 * find_reprint_job gathers every "reprint:" row whose id reduces through canonical_request_id to
 * the asked id, and picks one by progress. add_print_job_box must have run on a store before
 * box_id is read or written.
 */
#include "scanner/print_jobs.hpp"

#include "scanner/sqlite.hpp"

namespace orvik::scanner {
namespace {

// Its size is what find_reprint_job strips from each key before canonicalizing the rest.
constexpr std::string_view kReprintPrefix = "reprint:";

// Keeps only the error of run_statement and drops its value, which for an UPDATE is the
// changed-row count that enter_printing reads.
std::expected<void, ScannerError> change(const std::filesystem::path& database,
                                         std::string_view sql,
                                         std::initializer_list<Parameter> parameters) {
  auto done = run_statement(database, sql, parameters);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The job of a row whose columns from `first` on are cabinet,identity,delivery,state,spool,box_id.
PrintJob job_of(const Statement& row, int first) {
  // `first` is 0 when the key is not selected (find_print_job) and 1 when column 0 holds the key
  // (find_reprint_job).
  return PrintJob{.cabinet = row.int64(first),
                  .identity = row.text(first + 1),
                  .delivery = row.text(first + 2),
                  .state = row.text(first + 3),
                  .spool = row.int64(first + 4),
                  .box = row.text(first + 5)};
}

// How far a job has gone towards a label that may be out: the one furthest on wins.
int progress(const PrintJob& job) {
  // Ranks are claimed=1, spooled=2, printing or uncertain=3. Any other state text also ranks 1.
  if (job.state == "printing" || job.state == "uncertain") return 3;
  if (job.state == "spooled") return 2;
  return 1;
}

// Either case is accepted here; canonical_request_id lowers the letters afterwards.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<void, ScannerError> add_print_job_box(Connection& connection) {
  auto columns = connection.prepare("PRAGMA table_info(print_jobs)");
  if (!columns) return std::unexpected(columns.error());
  for (;;) {
    auto row = columns->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (columns->text(1) == "box_id") return {};
  }
  return connection.execute("ALTER TABLE print_jobs ADD COLUMN box_id TEXT NOT NULL DEFAULT ''");
}

// At most one wrapper is stripped. "urn:uuid:" matches lower case only, and "urn:uuid:{...}" keeps
// its braces and fails at 38 characters. Example: "{ABCDEF0122224333844455555555555C}" loses its
// braces, is 32 hex digits, and comes out as "abcdef01-2222-4333-8444-55555555555c".
std::optional<std::string> canonical_request_id(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  // The grouped form needs dashes at exactly positions 8, 13, 18 and 23 and hex everywhere else;
  // only the 32 digits are kept.
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    for (const char c : text) {
      if (!is_hex(c)) return std::nullopt;
    }
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string canonical;
  // Dashes go back in before digit indexes 8, 12, 16 and 20, which gives groups of 8-4-4-4-12.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
    const char c = digits[i];
    canonical.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return canonical;
}

// Does no canonicalizing itself, so the caller decides which spelling the key carries.
std::string reprint_key(std::string_view request_id) {
  return std::string(kReprintPrefix) + std::string(request_id);
}

// Matches the key column `box` exactly, not box_id. The result is nullopt when no row has that
// key.
std::expected<std::optional<PrintJob>, ScannerError> find_print_job(
    const std::filesystem::path& database, std::string_view key) {
  std::optional<PrintJob> job;
  auto done = run_statement(
      database, "SELECT cabinet,identity,delivery,state,spool,box_id FROM print_jobs WHERE box=?",
      {key}, [&job](const Statement& row) { job = job_of(row, 0); });
  if (!done) return std::unexpected(done.error());
  return job;
}

std::expected<std::optional<KeyedPrintJob>, ScannerError> find_reprint_job(
    const std::filesystem::path& database, std::string_view canonical_id) {
  // Only used to break ties in favour of the row stored under the canonical spelling.
  const std::string canonical_key = reprint_key(canonical_id);
  std::optional<KeyedPrintJob> chosen;
  // The reprint keys alone, by the key's own index: every text after "reprint:" sorts between it
  // and "reprint;".
  auto done = run_statement(
      database,
      "SELECT box,cabinet,identity,delivery,state,spool,box_id FROM print_jobs "
      "WHERE box>'reprint:' AND box<'reprint;'",
      {}, [&](const Statement& row) {
        std::string key = row.text(0);
        // Rows whose remainder is not a UUID yield nullopt, which never equals canonical_id, so
        // they are skipped.
        if (canonical_request_id(std::string_view(key).substr(kReprintPrefix.size())) !=
            canonical_id) {
          return;
        }
        PrintJob job = job_of(row, 1);
        // Example: "BBBBBBBB-…" uncertain (3) beats "bbbbbbbb-…" spooled (2) even though the
        // latter is the canonical key. Two claimed rows tie at 1, and the canonical one wins
        // whichever comes first.
        const bool further = !chosen || progress(job) > progress(chosen->job) ||
                             (progress(job) == progress(chosen->job) && key == canonical_key);
        if (further) chosen = KeyedPrintJob{std::move(key), std::move(job)};
      });
  if (!done) return std::unexpected(done.error());
  return chosen;
}

std::expected<void, ScannerError> claim_print_job(const std::filesystem::path& database,
                                                  std::string_view key, std::int64_t cabinet,
                                                  std::string_view identity,
                                                  std::string_view delivery, std::string_view box) {
  // The sha256 and spool columns are left to their defaults, and box is stored into box_id.
  return change(database,
                "INSERT INTO print_jobs(box,cabinet,identity,delivery,state,box_id) "
                "VALUES(?,?,?,?,'claimed',?)",
                {key, cabinet, identity, delivery, box});
}

std::expected<bool, ScannerError> enter_printing(const std::filesystem::path& database,
                                                 std::string_view key, std::string_view sha256) {
  // The state='claimed' condition makes this a compare-and-set. A count of 0 means the key is
  // absent or the job has already moved on.
  auto changed = run_statement(
      database, "UPDATE print_jobs SET state='printing',sha256=? WHERE box=? AND state='claimed'",
      {sha256, key});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<void, ScannerError> mark_spooled(const std::filesystem::path& database,
                                               std::string_view key, std::int64_t spool) {
  // Writes whatever the current state is. A key with no row changes nothing and still succeeds.
  return change(database, "UPDATE print_jobs SET state='spooled',spool=? WHERE box=?",
                {spool, key});
}

std::expected<void, ScannerError> mark_uncertain(const std::filesystem::path& database,
                                                 std::string_view key) {
  return change(database, "UPDATE print_jobs SET state='uncertain' WHERE box=?", {key});
}

std::expected<void, ScannerError> return_to_claimed(const std::filesystem::path& database,
                                                    std::string_view key) {
  return change(database, "UPDATE print_jobs SET state='claimed' WHERE box=?", {key});
}

}  // namespace orvik::scanner
