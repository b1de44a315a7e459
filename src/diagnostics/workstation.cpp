/*
 * Runs the job diagnostics. run_diagnostic picks by kind between a backend health probe, a count
 * of allowed certificates, the software inventory and a browser suite supplied from outside. Each
 * returns a JSON result with the version and its checks, or an error text. allowed_certificates
 * filters the store's certificates by the organisation list read from the settings directory, and
 * the certificate count is built on it.
 */
#include "diagnostics/workstation.hpp"

#include <fmt/format.h>

#include "backend/backend_client.hpp"
#include "certificates/certificate_provider.hpp"
#include "config/settings.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/inventory.hpp"
#include "subject/subject.hpp"

namespace orvik::diagnostics {
namespace {

using nlohmann::json;

std::expected<json, std::string> backend_health(const DiagnosticsFacts& facts,
                                                const std::stop_token& stop) {
  // The exchange ends early when stop is requested. Any failure becomes the error's text rather
  // than a failed check.
  const auto answer = facts.backend.get(
      kHealthPath, {},
      http::ExchangeControl{.time_is_up = [&stop] { return stop.stop_requested(); }});
  if (!answer) return std::unexpected(answer.error().text());
  const auto ok = answer->is_object() ? answer->find("ok") : answer->end();
  // Healthy only when the answer is an object whose "ok" member compares equal to true. Anything
  // else, a missing key included, still yields a result, with a failed check.
  const bool healthy = answer->is_object() && ok != answer->end() && *ok == true;
  return json{
      {"version", facts.version},
      {"checks",
       json::array({check(kBackendHealthKind, healthy ? "passed" : "failed", kHealthDetail)})}};
}

std::expected<json, std::string> certificate_count(const DiagnosticsFacts& facts) {
  const auto listed = allowed_certificates(facts.certificates, facts.settings_directory);
  if (!listed) return std::unexpected(listed.error());
  return json{
      {"version", facts.version},
      {"checks",
       json::array({check("allowed_certificates", listed->empty() ? "failed" : "passed",
                          fmt::format(fmt::runtime(kCertificatesDetail), listed->size()))})}};
}

}  // namespace

std::expected<json, std::string> allowed_certificates(
    const certificates::CertificateProvider& certificates,
    const std::filesystem::path& settings_directory) {
  // The list is read at each call, so a changed file counts at the next diagnostic. A damaged list
  // returns its error before the store is asked.
  const auto allowed = config::allowed_organisations(settings_directory);
  if (!allowed) return std::unexpected(allowed.error());
  const auto listed = certificates.list_certificates();
  if (!listed) return std::unexpected(listed.error().message);
  json entries = json::array();
  for (const auto& certificate : *listed) {
    const subject::SubjectFields fields = subject::parse_subject(certificate.subject);
    // When there is no list (*allowed is empty), every certificate passes; otherwise only those
    // whose parsed INN the list contains.
    if (*allowed && !(*allowed)->contains(fields.inn)) continue;
    entries.push_back({{"thumbprint", certificate.thumbprint},
                       {"organization", fields.organization},
                       {"inn", fields.inn},
                       {"valid_to", certificate.valid_to},
                       {"subject", certificate.subject}});
  }
  return entries;
}

std::expected<json, std::string> run_diagnostic(std::string_view kind,
                                                const DiagnosticsFacts& facts,
                                                const std::stop_token& stop) {
  if (kind == kBackendHealthKind) return backend_health(facts, stop);
  if (kind == kCertificatesKind) return certificate_count(facts);
  if (kind == kInventoryKind) {
    return inventory_result(facts.software, facts.version, std::chrono::system_clock::now());
  }
  if (kind == kBrowserSuiteKind) {
    if (facts.browser_suite) return facts.browser_suite();
    return std::unexpected(std::string(kNoBrowserSuite));
  }
  // A kind matching none of the four constants is an error, not an empty result.
  return std::unexpected(std::string(kUnknownKind));
}

}  // namespace orvik::diagnostics
