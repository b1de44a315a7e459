#pragma once

// The remote diagnostics: a thread, "orvik-diagnostics", that keeps the backend informed about this
// workstation and lets support staff run a fixed set of diagnostics on it. Every cycle it lists the
// allowed certificates, posts a heartbeat, asks the backend for one diagnostic job (a long poll),
// runs a job that passes its checks, posts the job's result with the job's id, and pauses 5
// seconds. A failed heartbeat skips the poll; a malformed job is dropped unanswered. Nothing is
// reported locally and nothing is retried beyond the next cycle; a job is answered at most once,
// in the cycle that fetched it. A cycle that throws ends there with the trace line "diagnostics
// error: ..."; the pause and the next cycle follow as after any other.
//
// Thread contract: the thread keeps nothing between cycles. It reads the facts, fixed when it
// starts, and calls the certificate provider, the backend client and the installed-software
// reader, which other threads may use at the same time. Its stop ends the pause and the long poll
// at once; the program's stop (the backend client's) ends every exchange in flight. The
// collaborators outlive the thread.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace orvik::backend {
class BackendClient;
}
namespace orvik::certificates {
class CertificateProvider;
}
namespace orvik::platform {
class InstalledSoftware;
}

namespace orvik::diagnostics {

// The diagnostic kinds, in the order the heartbeat announces them.
inline constexpr std::string_view kBackendHealthKind = "backend_health";
inline constexpr std::string_view kCertificatesKind = "certificates";
inline constexpr std::string_view kInventoryKind = "kkt-piot-v1";
inline constexpr std::string_view kBrowserSuiteKind = "own-app-e2e-v1";
inline constexpr std::array<std::string_view, 4> kDiagnosticKinds = {
    kBackendHealthKind, kCertificatesKind, kInventoryKind, kBrowserSuiteKind};

inline constexpr std::string_view kHeartbeatPath = "/api/desktop/heartbeat";
inline constexpr std::string_view kNextJobPath = "/api/desktop/jobs/next";
inline constexpr std::string_view kResultPath = "/api/desktop/jobs/result";

// The pause after every cycle.
inline constexpr std::chrono::seconds kCyclePause{5};

// The file the window's browser writes its debugging port to, in the webview folder.
inline constexpr std::string_view kDevToolsPortFile = "DevToolsActivePort";

// The browser suite run inside the workstation window: its result object, or an error message.
using BrowserSuite = std::function<std::expected<nlohmann::json, std::string>()>;

struct DiagnosticsFacts {
  const backend::BackendClient& backend;
  const certificates::CertificateProvider& certificates;
  const platform::InstalledSoftware& software;
  // The program's version, as results and heartbeats carry it.
  std::string version;
  // Where `allowed-inns.json` is read from, afresh for every heartbeat and job.
  std::filesystem::path settings_directory;
  // The window's browser profile, where the browser publishes its debugging port in E2E mode.
  std::filesystem::path webview_directory;
  // The local gate's origin: the browser suite looks for the window's tab of this origin.
  std::string gate_origin;
  // E2E mode: the browser suite may run, and "browser_ready" says whether the window's browser
  // has published its debugging port.
  bool e2e = false;
  // Runs the browser suite for "own-app-e2e-v1" in E2E mode; empty: that kind fails.
  BrowserSuite browser_suite;
  // The pause after every cycle (tests shorten it).
  std::chrono::milliseconds pause = kCyclePause;
};

// A job that passed its checks.
struct DiagnosticJob {
  std::string id;    // 32 lower-case hexadecimal digits
  std::string kind;  // one of kDiagnosticKinds
  friend bool operator==(const DiagnosticJob&, const DiagnosticJob&) = default;
};

// The job an answer of the poll holds: an object with exactly "type" ("diagnostic"), "id" (32
// lower-case hexadecimal digits) and "kind" (one of the kinds); none for anything else.
[[nodiscard]] std::optional<DiagnosticJob> check_job(const nlohmann::json& answer);

// {"name", "status", "detail"}: one check of a result.
[[nodiscard]] nlohmann::json check(std::string_view name, std::string_view status,
                                   std::string_view detail);

// The heartbeat: {"version", "browser_ready", "e2e_enabled", "certificates", "diagnostic_kinds"},
// with the allowed certificates (empty when they cannot be listed).
[[nodiscard]] nlohmann::json heartbeat_body(const DiagnosticsFacts& facts,
                                            const nlohmann::json& certificates);

// The result of `job` with its "id": the diagnostic's result object; the single blocked check
// "e2e_opt_in" for the browser suite outside E2E mode (nothing is run); the single failed check
// named after the kind, detail "Error", when the diagnostic gives an error.
[[nodiscard]] nlohmann::json answer_job(const DiagnosticsFacts& facts, const DiagnosticJob& job,
                                        const std::stop_token& stop);

// Runs the diagnostics on the calling thread until `stop` is requested.
void run_diagnostics(const DiagnosticsFacts& facts, const std::stop_token& stop);

// Starts the thread "orvik-diagnostics". Its owner stops it by requesting its stop and joining it
// (or destroying it).
[[nodiscard]] std::jthread start_diagnostics(DiagnosticsFacts facts);

}  // namespace orvik::diagnostics
