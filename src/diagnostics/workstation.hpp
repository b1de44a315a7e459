#pragma once

// The diagnostics a job runs on this workstation: the backend's health, the allowed certificates,
// the read-only inventory of fiscal-equipment software, and the browser suite in the workstation
// window (given to the diagnostics from outside). Each gives a result object {"version",
// "checks", ...} or an error message, which the job's answer turns into a failed check.
// Thread contract: runs on the diagnostics thread; keeps no state.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik::certificates {
class CertificateProvider;
}

namespace orvik::diagnostics {

struct DiagnosticsFacts;

inline constexpr std::string_view kHealthPath = "/api/health";
inline constexpr std::string_view kHealthDetail = "TLS/API roundtrip";
// Filled with the number of allowed certificates.
inline constexpr std::string_view kCertificatesDetail = "Available allowed certificates: {}";
inline constexpr std::string_view kNoBrowserSuite = "The browser suite is not available.";
inline constexpr std::string_view kUnknownKind = "No such diagnostic.";

// The certificates this workstation may announce: every certificate the store lists as usable, in
// its order, less those whose organisation an allowed-organisations list (when there is one) does
// not name; each {"thumbprint", "organization", "inn", "valid_to", "subject"}. The error is the
// message of a damaged list or of a store that could not be listed.
[[nodiscard]] std::expected<nlohmann::json, std::string> allowed_certificates(
    const certificates::CertificateProvider& certificates,
    const std::filesystem::path& settings_directory);

// Runs the diagnostic `kind` (one of kDiagnosticKinds). The backend's health check ends early,
// as an error, once `stop` is requested.
[[nodiscard]] std::expected<nlohmann::json, std::string> run_diagnostic(
    std::string_view kind, const DiagnosticsFacts& facts, const std::stop_token& stop);

}  // namespace orvik::diagnostics
