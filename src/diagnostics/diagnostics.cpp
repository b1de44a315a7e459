/*
 * Runs the remote diagnostics loop and checks what the backend sends. start_diagnostics moves the
 * facts into a thread that calls run_diagnostics, which repeats a guarded cycle and a stoppable
 * pause. Each cycle posts a heartbeat built by heartbeat_body, polls for a job, filters it through
 * check_job and posts what answer_job builds. No state passes from one cycle to the next: the
 * certificates and the browser's readiness are read afresh each time.
 */
#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "backend/backend_client.hpp"
#include "common/stop_wait.hpp"
#include "diagnostics/workstation.hpp"
#include "platform/thread.hpp"
#include "trace/trace.hpp"

namespace orvik::diagnostics {
namespace {

using nlohmann::json;

constexpr std::size_t kJobIdDigits = 32;
constexpr std::string_view kE2eOptIn = "e2e_opt_in";
constexpr std::string_view kE2eOff = "Native browser diagnostics are disabled on this device";

// Exactly 32 characters, each 0-9 or a-f. "0123456789abcdef0123456789abcdef" passes; the same in
// upper case, or with 31 or 33 digits, does not.
bool is_job_id(std::string_view id) {
  return id.size() == kJobIdDigits && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Null when the member is missing or is not a string, so an id of 7 gives null. Otherwise it is a
// pointer into `object`, valid only while that object lives unchanged.
const std::string* text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Outside E2E mode the browser is reported ready. In E2E mode it is ready only when the port file
// exists, and a filesystem error counts as absent instead of throwing.
bool browser_ready(const DiagnosticsFacts& facts) {
  if (!facts.e2e) return true;
  std::error_code ec;
  return std::filesystem::exists(facts.webview_directory / kDevToolsPortFile, ec);
}

// One cycle: heartbeat, poll, job, result. Every failure ends the cycle quietly.
void run_cycle(const DiagnosticsFacts& facts, const std::stop_token& stop) {
  // When the certificates cannot be listed, the heartbeat still goes out, with an empty array.
  const auto certificates = allowed_certificates(facts.certificates, facts.settings_directory);
  const json heartbeat = heartbeat_body(facts, certificates ? *certificates : json::array());
  if (!facts.backend.post(kHeartbeatPath, heartbeat)) return;
  if (stop.stop_requested()) return;

  const auto answer = facts.backend.get(
      kNextJobPath, {},
      http::ExchangeControl{.time_is_up = [&stop] { return stop.stop_requested(); }});
  // Checked again after the answer, so a job fetched just as the stop arrives is not run.
  if (!answer || stop.stop_requested()) return;
  const std::optional<DiagnosticJob> job = check_job(*answer);
  if (!job) return;
  (void)facts.backend.post(kResultPath, answer_job(facts, *job, stop));
}

// One cycle, whatever it throws: an exception ends that cycle only, with a trace line, and the
// thread goes on to the pause and the next cycle. Only the exception's kind is traced: its text may
// hold what a library saw of an answer.
void run_guarded_cycle(const DiagnosticsFacts& facts, const std::stop_token& stop) {
  try {
    run_cycle(facts, stop);
  } catch (const std::exception&) {
    trace("diagnostics error: the cycle ended by an exception");
  } catch (...) {
    trace("diagnostics error: the cycle ended by an unknown exception");
  }
}

}  // namespace

std::optional<DiagnosticJob> check_job(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const std::string* type = text_member(answer, "type");
  if (type == nullptr || *type != "diagnostic") return std::nullopt;
  // Counted after the type check. Together with the id and kind checks below, three members means
  // nothing besides type, id and kind; an extra member fails even when it is null.
  if (answer.size() != 3) return std::nullopt;
  const std::string* id = text_member(answer, "id");
  const std::string* kind = text_member(answer, "kind");
  if (id == nullptr || !is_job_id(*id) || kind == nullptr) return std::nullopt;
  if (std::ranges::find(kDiagnosticKinds, *kind) == kDiagnosticKinds.end()) return std::nullopt;
  return DiagnosticJob{.id = *id, .kind = *kind};
}

json check(std::string_view name, std::string_view status, std::string_view detail) {
  return {{"name", name}, {"status", status}, {"detail", detail}};
}

json heartbeat_body(const DiagnosticsFacts& facts, const json& certificates) {
  return {{"version", facts.version},
          {"browser_ready", browser_ready(facts)},
          {"e2e_enabled", facts.e2e},
          {"certificates", certificates},
          {"diagnostic_kinds", kDiagnosticKinds}};
}

json answer_job(const DiagnosticsFacts& facts, const DiagnosticJob& job,
                const std::stop_token& stop) {
  json result;
  if (job.kind == kBrowserSuiteKind && !facts.e2e) {
    result = {{"checks", json::array({check(kE2eOptIn, "blocked", kE2eOff)})}};
  } else if (auto ran = run_diagnostic(job.kind, facts, stop); ran && ran->is_object()) {
    result = std::move(*ran);
  } else {
    // The diagnostic's own message is not sent.
    result = {{"checks", json::array({check(job.kind, "failed", "Error")})}};
  }
  // Set last, so it replaces any "id" the diagnostic's own result holds.
  result["id"] = job.id;
  return result;
}

void run_diagnostics(const DiagnosticsFacts& facts, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    run_guarded_cycle(facts, stop);
    // A true return from the pause ends the loop without another cycle.
    if (wait_unless_stopped(stop, facts.pause)) return;
  }
}

std::jthread start_diagnostics(DiagnosticsFacts facts) {
  return start_thread("orvik-diagnostics", [facts = std::move(facts)](std::stop_token stop) {
    run_diagnostics(facts, stop);
  });
}

}  // namespace orvik::diagnostics
