/*
 * Builds the certificate list the window shows before connecting: each store certificate with its
 * parsed subject fields and a one-line label, filtered by the allowed-organisations list, and then
 * the key status of the remembered certificate. certificate_label flattens the readable subject,
 * cuts it by Unicode characters with first_characters, and appends the expiry date and thumbprint
 * tail. certificate_list reads the settings, the store and the inventory in that order, and a
 * failure in any of them returns the same empty-list error object.
 */
#include "session/certificate_list.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "certificates/certificate_provider.hpp"
#include "certificates/key_status.hpp"
#include "common/text.hpp"
#include "config/settings.hpp"
#include "session/session.hpp"
#include "subject/subject.hpp"
#include "trace/trace.hpp"

namespace orvik::session {
namespace {

using nlohmann::json;

constexpr std::size_t kLongestSubject = 90;
constexpr std::size_t kShortenedSubject = 87;
constexpr std::size_t kThumbprintTail = 8;

// UTF-8 continuation bytes have the form 10xxxxxx and every other byte starts a character, so
// skipping continuation bytes counts characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // The cut falls before the lead byte of character number count+1, so a multi-byte character is
    // never split. For "жa" with count 1, 'ж' is counted and its second byte skipped, and the cut
    // falls before 'a' at byte 2. Text of count or fewer characters is returned whole.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

json failure() { return {{"items", json::array()}, {"error", kCertificateListFailed}}; }

}  // namespace

std::string certificate_label(std::string_view subject, std::string_view valid_to,
                              std::string_view thumbprint) {
  std::string flat = subject::readable_subject(subject);
  std::ranges::replace(flat, '\n', ' ');
  std::string shown = flat;
  // The limits count characters, not bytes. A 91-character subject becomes its first 87 characters
  // plus "…", 88 in all, and 90 or fewer stay as they are.
  if (count_code_points(flat) > kLongestSubject) {
    shown = std::string(first_characters(flat, kShortenedSubject)) + "…";
  }
  // A 40-character thumbprint shows its last 8 characters, and one of 8 or fewer is shown whole.
  const std::string_view tail = thumbprint.size() > kThumbprintTail
                                    ? thumbprint.substr(thumbprint.size() - kThumbprintTail)
                                    : thumbprint;
  return fmt::format("{} · до {} · {}", shown, valid_to, tail);
}

json certificate_list(certificates::CertificateProvider& certificates, const Session* session,
                      const std::filesystem::path& settings_directory) {
  const auto allowed = config::allowed_organisations(settings_directory);
  if (!allowed) return failure();
  trace("certificates list");
  const auto listed = certificates.list_certificates();
  if (!listed) return failure();
  json items = json::array();
  for (const auto& certificate : *listed) {
    const subject::SubjectFields fields = subject::parse_subject(certificate.subject);
    // An empty *allowed means no enforced list, so every certificate is listed. Otherwise a
    // certificate whose subject INN is not in the list is skipped.
    if (*allowed && !(*allowed)->contains(fields.inn)) continue;
    items.push_back({{"thumbprint", certificate.thumbprint},
                     {"label", certificate_label(certificate.subject, certificate.valid_to,
                                                 certificate.thumbprint)},
                     {"organization", fields.organization},
                     {"person", fields.person},
                     {"inn", fields.inn},
                     {"valid_to", certificate.valid_to}});
  }
  // Without a session nothing is remembered, so the key status is worked out for an empty
  // thumbprint.
  const std::string chosen =
      session ? session->read_remembered().thumbprint : "";
  const auto inventory = certificates.inventory();
  if (!inventory) return failure();
  const certificates::KeyStatus status = certificates::key_status(*inventory, chosen);
  // The status is also handed to the provider for the remembered thumbprint, not only returned.
  certificates.remember_key_status(chosen, status);
  return {{"items", std::move(items)},
          {"error", ""},
          {"code", status.key_state},
          {"message", status.key_message}};
}

}  // namespace orvik::session
