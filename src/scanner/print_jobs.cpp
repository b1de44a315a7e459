#include "scanner/print_jobs.hpp"

#include "scanner/sqlite.hpp"

namespace orvik::scanner {
namespace {

std::expected<void, ScannerError> change(const std::filesystem::path& database,
                                         std::string_view sql,
                                         std::initializer_list<Parameter> parameters) {
  auto done = run_statement(database, sql, parameters);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<std::optional<PrintJob>, ScannerError> find_print_job(
    const std::filesystem::path& database, std::string_view key) {
  std::optional<PrintJob> job;
  auto done = run_statement(
      database, "SELECT cabinet,identity,delivery,state,spool FROM print_jobs WHERE box=?", {key},
      [&job](const Statement& row) {
        job = PrintJob{row.int64(0), row.text(1), row.text(2), row.text(3), row.int64(4)};
      });
  if (!done) return std::unexpected(done.error());
  return job;
}

std::expected<void, ScannerError> claim_print_job(const std::filesystem::path& database,
                                                  std::string_view key, std::int64_t cabinet,
                                                  std::string_view identity,
                                                  std::string_view delivery) {
  return change(database,
                "INSERT INTO print_jobs(box,cabinet,identity,delivery,state) "
                "VALUES(?,?,?,?,'claimed')",
                {key, cabinet, identity, delivery});
}

std::expected<bool, ScannerError> enter_printing(const std::filesystem::path& database,
                                                 std::string_view key, std::string_view sha256) {
  auto changed = run_statement(
      database, "UPDATE print_jobs SET state='printing',sha256=? WHERE box=? AND state='claimed'",
      {sha256, key});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<void, ScannerError> mark_spooled(const std::filesystem::path& database,
                                               std::string_view key, std::int64_t spool) {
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
