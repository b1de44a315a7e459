// The signing-job validator on any wait answer of the signer session: the answer's bytes are read
// as the signer reads them and as the tree parser does (JSON, no exceptions), the two compared,
// and, when they make a signing job, checked under each kind of login the signer knows. A job that
// passes holds exactly what its checks promise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "signer/job_answer.hpp"
#include "signer/signing_job.hpp"
#include "support/check.hpp"

using namespace orvik;
using nlohmann::json;

namespace {

// This thumbprint is also that of the first announced entry, and that entry's "inn" is the only
// one in first_only.
constexpr std::string_view kLoginThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

// Both helpers return true on an empty string, so callers check the length first.
bool is_lower_hex(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool is_upper_hex(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Each rule sets a validated field against the member of the parsed tree. A validator that rewrote
// or dropped a member would break one of them.
void check_passed(const json& job, const signer::ValidatedJob& validated,
                  const signer::JobChecks& checks) {
  fuzz::check(validated.id.size() == 32 && is_lower_hex(validated.id) && job.at("id") == validated.id,
              "a passed job's id is its 32 lower-case hexadecimal digits");
  fuzz::check(validated.thumbprint.size() == 40 && is_upper_hex(validated.thumbprint),
              "a passed job's thumbprint is 40 upper-case hexadecimal digits");
  // Under the logged-out kind the login thumbprint is an empty string, which no 40-digit
  // thumbprint equals. So under that kind every job must be refused.
  fuzz::check(!checks.login_thumbprint || *checks.login_thumbprint == validated.thumbprint,
              "with a certificate session only the login certificate signs");
  // Of the announced entries, only the first has an "inn" in first_only. The second has another
  // inn, the third has a numeric thumbprint and the fourth is not an object.
  fuzz::check(!checks.allowed || validated.thumbprint == kLoginThumbprint,
              "with an allowed list only the allowed organisation's certificate signs");
  fuzz::check(job.at("detached") == validated.detached, "the detached flag is the job's");
  fuzz::check(!validated.bytes.empty() && validated.bytes.size() <= signer::kMaxDocumentBytes,
              "a passed document has 1 to 10,000,000 bytes");
  // A binary job must state its length and hash and carry base64 data. A text job's data is the
  // document itself.
  if (validated.kind == signer::ValidatedJob::Kind::kBinary) {
    fuzz::check(validated.detached, "a binary document is signed detached only");
    fuzz::check(job.at("encoding") == "base64", "a binary job says base64");
    fuzz::check(job.at("byte_length") == validated.bytes.size(), "the stated length is the length");
    fuzz::check(sha256_hex(validated.bytes) == validated.data_sha256 &&
                    job.at("data_sha256") == validated.data_sha256,
                "the stated hash is the bytes' hash");
    fuzz::check(base64_decode_strict(job.at("data").get<std::string>()) == validated.bytes,
                "the bytes are the strict decoding of the data");
  } else {
    fuzz::check(!job.contains("byte_length") && !job.contains("data_sha256"),
                "a text job states no length or hash");
    fuzz::check(job.at("data") == validated.bytes, "a text document is the data as received");
  }
}

}  // namespace

// The signer's own reading of a wait answer makes what the tree parser makes, the top-level "data"
// string apart.
void check_read(const json& tree, const std::optional<signer::JobAnswer>& read) {
  // The signer's reader must accept exactly the texts the tree parser does not discard.
  fuzz::check(read.has_value() == !tree.is_discarded(), "the signer reads exactly the JSON texts");
  if (!read) return;
  const auto data = tree.is_object() ? tree.find("data") : tree.end();
  const bool apart = tree.is_object() && data != tree.end() && data->is_string();
  fuzz::check(read->data.has_value() == apart, "only a top-level \"data\" string is held apart");
  // The reader's value is rebuilt with the held-apart string put back. Example:
  // {"id":"x","data":"abc"} is read as value {"id":"x"} and data "abc", and putting "abc" back
  // must give the tree again.
  json whole = read->value;
  if (read->data) whole["data"] = *read->data;
  fuzz::check(whole == tree, "the signer reads the value the tree parser reads");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json job = json::parse(fuzz::text_of(data, size), nullptr, /*allow_exceptions=*/false);
  const auto read = signer::read_job_answer(std::string(fuzz::text_of(data, size)));
  check_read(job, read);
  // From here on the tree parsed, so the check above proves read holds a value, which *read below
  // depends on.
  if (job.is_discarded()) return 0;

  // Static, so it is built once for all inputs. Two entries are well formed and two are malformed.
  static const json announced = json::array({
      {{"thumbprint", kLoginThumbprint}, {"inn", "7700000001"}},
      {{"thumbprint", std::string("89abcdef0123456789abcdef0123456789abcdef")}, {"inn", "7700000002"}},
      {{"thumbprint", 7}},
      "not an object",
  });
  static const config::AllowedOrganisations no_list;
  static const config::AllowedOrganisations first_only = std::set<std::string>{"7700000001"};
  // Three login states: nullopt for no certificate session, the login thumbprint, and an empty
  // string for a session with no certificate logged in.
  static const std::optional<std::string> api_token;  // no certificate session
  static const std::optional<std::string> logged_in = std::string(kLoginThumbprint);
  static const std::optional<std::string> logged_out = std::string();
  // The four kinds: no list without a session, the list without a session, no list when logged in,
  // and the list when logged out.
  const signer::JobChecks every_kind[] = {
      {.allowed = no_list, .login_thumbprint = api_token, .announced = announced},
      {.allowed = first_only, .login_thumbprint = api_token, .announced = announced},
      {.allowed = no_list, .login_thumbprint = logged_in, .announced = announced},
      {.allowed = first_only, .login_thumbprint = logged_out, .announced = announced},
  };
  for (const signer::JobChecks& checks : every_kind) {
    const auto validated = signer::validate_signing_job(job, checks);
    if (validated) check_passed(job, *validated, checks);
    // The same job in the signer's read form must reach the same outcome: the same bytes when it
    // passes, the same error when it is refused.
    const auto validated_read = signer::validate_signing_job(signer::JobAnswer(*read), checks);
    fuzz::check(validated_read.has_value() == validated.has_value() &&
                    (validated ? validated_read->bytes == validated->bytes
                               : validated_read.error() == validated.error()),
                "a job read by the signer is checked as its tree is");
  }
  return 0;
}
