/*
 * Checks a signing job from the backend and builds the result body the signer posts for it. Both
 * entry forms, a JSON tree or a JobAnswer whose "data" is held apart, become a JobView. validate
 * runs that view through a fixed order of checks: id, shape, encoding, document bytes, thumbprint,
 * login, announced list, then allowed organisations. result_of asks the certificate provider for a
 * signature only when every check passes, and answers with either a signature body or an error
 * body. handle_signing_job posts whichever body results and reports only a failed post.
 */
#include "signer/signing_job.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "backend/backend_client.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_numbers.hpp"
#include "common/text.hpp"

namespace orvik::signer {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower case only: a job id and data_sha256 must use it. A thumbprint may use either case
// (is_hex_digit) and is upper-cased after its check.
bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex_digit(char c) { return is_lower_hex_digit(c) || (c >= 'A' && c <= 'F'); }

// A JSON string of exactly `length` characters that each pass `accept`.
template <class Accept>
bool is_string_of(const nlohmann::json* value, std::size_t length, Accept accept) {
  // A missing member (null) and a member of the wrong type fail alike, so callers pass member()'s
  // result here without testing it first.
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() == length && std::ranges::all_of(text, accept);
}

// Null when the member is absent; callers test for it or hand the pointer straight to
// is_string_of.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A job as the checks see it: its members, and its "data" when that is a string (the members may
// hold it too; the checks take it from here alone, and use it up).
struct JobView {
  // Only a reference: the job tree or the answer's value must outlive the view, which each entry
  // point keeps within one call.
  const nlohmann::json& members;
  // Nullopt when "data" is absent or not a string; validate moves out of it, so a view can be
  // checked only once.
  std::optional<std::string> data;
};

// The tree is const, so its "data" string is copied out; {"data": 5} gives nullopt and later fails
// as kBadJobShape.
JobView view_of(const nlohmann::json& job) {
  const nlohmann::json* data = job.is_object() ? member(job, "data") : nullptr;
  if (data == nullptr || !data->is_string()) return {.members = job, .data = std::nullopt};
  return {.members = job, .data = data->get<std::string>()};
}

// Moves the answer's separately held document in, so it is not copied; the other members come from
// the answer's value.
JobView view_of(JobAnswer&& job) { return {.members = job.value, .data = std::move(job.data)}; }

// Changes ASCII letters only; it is applied to thumbprints that already passed the hex check.
std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The number of characters of JSON text (valid UTF-8), counted only when the bytes alone do not
// settle the limit.
bool at_most_characters(const std::string& text, std::size_t limit) {
  // Valid UTF-8 never has more code points than bytes, so a text within `limit` bytes passes
  // without counting; only longer texts are counted.
  return text.size() <= limit || count_code_points(text) <= limit;
}

std::expected<void, std::string_view> check_binary(const nlohmann::json& job, bool detached,
                                                   std::string&& data, ValidatedJob& out) {
  // Runs before the length and hash checks, so a non-detached binary job always gets this message.
  if (!detached) return std::unexpected(kBinaryOnlyDetached);
  const nlohmann::json* length = member(job, "byte_length");
  const nlohmann::json* hash = member(job, "data_sha256");
  // A JSON integer: 5.0 is a float and fails, as does any number outside the range.
  const std::optional<std::int64_t> stated_length =
      length != nullptr ? json_int64(*length) : std::nullopt;
  // byte_length must lie in 1..10,000,000, so 0 or 10,000,001 fails, and the hash must be exactly
  // 64 lower-case hex characters.
  if (!stated_length || *stated_length < 1 ||
      *stated_length > static_cast<std::int64_t>(kMaxDocumentBytes) ||
      !is_string_of(hash, 64, is_lower_hex_digit)) {
    return std::unexpected(kBadLengthOrHash);
  }
  // 13,333,336 is 4 × ceil(10,000,000 / 3). The cap runs before decoding, so an oversized text is
  // never decoded.
  if (!at_most_characters(data, kMaxBase64Characters)) return std::unexpected(kBadLengthOrHash);
  auto bytes = base64_decode_strict_reusing(std::move(data));
  if (!bytes) return std::unexpected(kNotStrictBase64);
  const std::string& stated_hash = hash->get_ref<const std::string&>();
  // Both the stated length and the stated hash must match the decoded bytes, not the text.
  if (bytes->size() != static_cast<std::size_t>(*stated_length) || sha256_hex(*bytes) != stated_hash) {
    return std::unexpected(kBytesDoNotMatch);
  }
  out.kind = ValidatedJob::Kind::kBinary;
  out.bytes = std::move(*bytes);
  out.data_sha256 = stated_hash;
  return {};
}

std::expected<ValidatedJob, std::string_view> validate(JobView& view, const JobChecks& checks) {
  const nlohmann::json& job = view.members;
  // A job that is not an object is reported as a bad id, the first check in the order.
  if (!job.is_object()) return std::unexpected(kBadJobId);
  ValidatedJob validated;

  const nlohmann::json* id = member(job, "id");
  if (!is_string_of(id, 32, is_lower_hex_digit)) return std::unexpected(kBadJobId);
  validated.id = id->get<std::string>();

  const nlohmann::json* detached = member(job, "detached");
  // "detached" must be a real boolean, and "data" a non-empty string; "" fails here.
  if (detached == nullptr || !detached->is_boolean() || !view.data || view.data->empty()) {
    return std::unexpected(kBadJobShape);
  }
  validated.detached = detached->get<bool>();
  std::string& text = *view.data;

  const nlohmann::json* encoding = member(job, "encoding");
  bool binary = false;
  // No "encoding" means UTF-8 text. Any other value, including a non-string, is refused.
  if (encoding != nullptr) {
    if (*encoding == "base64") {
      binary = true;
    } else if (*encoding != "utf8") {
      return std::unexpected(kBadEncoding);
    }
  }

  if (!binary) {
    // A text job is capped at 10,000,000 bytes and may not carry the binary-only members;
    // byte_length on a text job gives kBadEncoding.
    if (text.size() > kMaxDocumentBytes || job.contains("byte_length") ||
        job.contains("data_sha256")) {
      return std::unexpected(kBadEncoding);
    }
    validated.kind = ValidatedJob::Kind::kText;
    validated.bytes = std::move(text);
  } else if (auto checked = check_binary(job, validated.detached, std::move(text), validated);
             !checked) {
    return std::unexpected(checked.error());
  }

  const nlohmann::json* thumbprint = member(job, "thumbprint");
  if (!is_string_of(thumbprint, 40, is_hex_digit)) return std::unexpected(kBadThumbprint);
  validated.thumbprint = upper_ascii(thumbprint->get_ref<const std::string&>());

  // Nullopt (no certificate session) skips this check; an empty login never equals a 40-character
  // thumbprint, so it refuses every job.
  if (checks.login_thumbprint && *checks.login_thumbprint != validated.thumbprint) {
    return std::unexpected(kNotLoginCertificate);
  }

  const nlohmann::json* entry = nullptr;
  // Announced thumbprints are upper-cased before comparison. Non-object entries are skipped, and
  // the first match wins.
  if (checks.announced.is_array()) {
    for (const nlohmann::json& candidate : checks.announced) {
      const nlohmann::json* listed = candidate.is_object() ? member(candidate, "thumbprint") : nullptr;
      if (listed != nullptr && listed->is_string() &&
          upper_ascii(listed->get_ref<const std::string&>()) == validated.thumbprint) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return std::unexpected(kNotAllowedHere);
  // The organisation is judged by the announced entry's "inn", never by anything in the job.
  if (checks.allowed) {
    const nlohmann::json* inn = member(*entry, "inn");
    if (inn == nullptr || !inn->is_string() ||
        !checks.allowed->contains(inn->get_ref<const std::string&>())) {
      return std::unexpected(kNotAllowedHere);
    }
  }
  return validated;
}

nlohmann::json result_of(JobView job, const JobChecks& checks,
                         const certificates::CertificateProvider& certificates,
                         std::string_view session_id) {
  // The failure body repeats "id" as received, of any JSON type, or null when the job has none.
  const auto failure = [&](std::string_view message) {
    const nlohmann::json* id = job.members.is_object() ? member(job.members, "id") : nullptr;
    return nlohmann::json{{"id", id != nullptr ? *id : nlohmann::json(nullptr)},
                          {"error", message},
                          {"session", session_id}};
  };
  auto validated = validate(job, checks);
  if (!validated) return failure(validated.error());

  // A text job signs its received UTF-8 bytes; a binary job signs the decoded bytes, viewed as
  // uint8_t.
  const auto signature =
      validated->kind == ValidatedJob::Kind::kText
          ? certificates.sign_text(validated->bytes, validated->thumbprint, validated->detached)
          : certificates.sign_binary(
                std::span(reinterpret_cast<const std::uint8_t*>(validated->bytes.data()),
                          validated->bytes.size()),
                validated->thumbprint, validated->detached);
  if (!signature) return failure(signature.error().message);

  nlohmann::json body{{"id", validated->id}, {"signature", *signature}, {"session", session_id}};
  // Binary results repeat the encoding and the checked hash, so the backend can match the
  // signature to its bytes.
  if (validated->kind == ValidatedJob::Kind::kBinary) {
    body["encoding"] = "base64";
    body["data_sha256"] = validated->data_sha256;
  }
  return body;
}

}  // namespace

std::expected<ValidatedJob, std::string_view> validate_signing_job(const nlohmann::json& job,
                                                                   const JobChecks& checks) {
  // The tree form copies "data"; the answer form at 535 moves it.
  JobView view = view_of(job);
  return validate(view, checks);
}

std::expected<ValidatedJob, std::string_view> validate_signing_job(JobAnswer&& job,
                                                                   const JobChecks& checks) {
  JobView view = view_of(std::move(job));
  return validate(view, checks);
}

nlohmann::json signing_result(const nlohmann::json& job, const JobChecks& checks,
                              const certificates::CertificateProvider& certificates,
                              std::string_view session_id) {
  return result_of(view_of(job), checks, certificates, session_id);
}

nlohmann::json signing_result(JobAnswer&& job, const JobChecks& checks,
                              const certificates::CertificateProvider& certificates,
                              std::string_view session_id) {
  return result_of(view_of(std::move(job)), checks, certificates, session_id);
}

std::expected<void, std::string> handle_signing_job(
    JobAnswer&& job, const JobChecks& checks, const certificates::CertificateProvider& certificates,
    std::string_view session_id, const backend::BackendClient& backend) {
  // The body is posted whether it holds a signature or an error; only a failed post returns an
  // error.
  const nlohmann::json body = signing_result(std::move(job), checks, certificates, session_id);
  if (auto posted = backend.post("/api/signer/result", body); !posted) {
    return std::unexpected(posted.error().text());
  }
  return {};
}

}  // namespace orvik::signer
