/*
 * Drives the desktop OAuth sign-in through the backend. start_external_sign_in sends a fresh
 * verifier's challenge, checks the returned authorisation address, stores the verifier as the
 * pending sign-in and opens the browser. finish_external_sign_in takes that pending sign-in,
 * checks its age and the callback code, and posts the code and verifier. It then validates the
 * answer into an ExternalAccount, stores it, links it and wakes the signer. A refused call shows
 * the backend's own error text when there is one, else a fixed message.
 */
#include "account/external_sign_in.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "backend/token_forms.hpp"
#include "backend/backend_client.hpp"
#include "common/event.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_numbers.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "trace/trace.hpp"
#include "platform/processes.hpp"

namespace orvik::account {

using backend::is_header_safe;
using backend::kAccountTokenPrefix;
using backend::kGoogleAuthorizePrefix;
using backend::kYandexAuthorizePrefix;
namespace {

using nlohmann::json;
using namespace sign_in_messages;

// The token length bounds are checked in account_of together with the prefix; kCodeLength is the
// exact length is_code requires.
constexpr std::size_t kShortestAccountToken = 8;
constexpr std::size_t kLongestAccountToken = 200;
constexpr std::size_t kCodeLength = 43;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The backend's own "error" text of a refused call, trimmed; empty when it gave none.
std::string backend_error_text(const http::BackendError& error) {
  // Only HTTP-status errors have a body worth reading; any other kind yields empty, so callers
  // fall back to their fixed message.
  if (error.kind != http::BackendError::Kind::kHttpStatus) return {};
  // Parsing without exceptions turns a non-JSON body into a discarded value, which then fails the
  // object check.
  const json body = json::parse(error.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return {};
  const std::string& text = body["error"].get_ref<const std::string&>();
  // Text that is not valid UTF-8, or is only blanks and trims to empty, also yields empty.
  if (!is_valid_utf8(text)) return {};
  return std::string(trim(text));
}

bool is_code(std::string_view code) {
  // The code must be exactly 43 characters of the base64url alphabet; a 42- or 44-character code,
  // or one holding '+', '/' or '=', is refused.
  return code.size() == kCodeLength && std::ranges::all_of(code, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// A whole number of the answer; non-integers and negative numbers count as 0.
std::int64_t whole_seconds(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Unsigned values beyond the int64 range clamp to its maximum, so 2^64-1 becomes
    // 9223372036854775807.
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(number);
  }
  // A negative integer such as -5 becomes 0, and a float such as 1.7e9 reaches the final 0; either
  // then fails the expiry check in account_of.
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  return 0;
}

// The finish answer as an account, or nullopt when it fails a check.
std::optional<ExternalAccount> account_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const json token = answer.value("token", json());
  if (!token.is_string()) return std::nullopt;
  const std::string& text = token.get_ref<const std::string&>();
  // The token must be 8 to 200 characters, start with the account prefix and be header-safe,
  // because backend and proxied calls carry it in headers.
  if (text.size() < kShortestAccountToken || text.size() > kLongestAccountToken ||
      !text.starts_with(kAccountTokenPrefix) || !is_header_safe(text)) {
    return std::nullopt;
  }
  const std::int64_t expires_at = whole_seconds(answer.value("expires_at", json()));
  // An expiry that has already passed is refused, and so is a missing one, which counts as 0.
  if (expires_at <= unix_now()) return std::nullopt;
  const json account = answer.value("account", json());
  if (!account.is_object()) return std::nullopt;
  ExternalAccount result{.token = text, .expires_at = expires_at, .description = account};
  // A cabinet_id that json_int64 does not read, or a negative one, leaves cabinet_id empty without
  // refusing the answer.
  if (const auto cabinet = json_int64(answer.value("cabinet_id", json()));
      cabinet && *cabinet >= 0) {
    result.cabinet_id = *cabinet;
  }
  return result;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

bool is_allowed_authorize_address(std::string_view address) {
  if (!address.starts_with(kGoogleAuthorizePrefix) &&
      !address.starts_with(kYandexAuthorizePrefix)) {
    return false;
  }
  // A carriage return, line feed or space anywhere in the address refuses it, even after an
  // allowed prefix.
  return address.find_first_of("\r\n ") == std::string_view::npos;
}

std::expected<std::string, std::string> start_external_sign_in(
    AccountServices& services, std::string_view provider, std::uint16_t gate_port,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  // The provider is checked before any backend call, so an unknown name makes no request.
  if (provider != "yandex" && provider != "google") {
    return std::unexpected(std::string(kUnknownProvider));
  }
  // The verifier stays in this process; only its challenge goes to the backend now, and finish
  // sends the verifier itself.
  std::string verifier = random_token();
  const json body = {
      {"provider", provider}, {"port", gate_port}, {"challenge", pkce_challenge(verifier)}};
  trace("oauth start");
  const auto answer = services.backend.plain_post("/api/oauth/desktop/start", body);
  if (!answer) {
    std::string text = backend_error_text(answer.error());
    return std::unexpected(text.empty() ? std::string(kStartFailed) : std::move(text));
  }
  // A non-object answer, or a missing or non-string authorize_url, ends in the same bad-address
  // message and leaves any earlier pending sign-in untouched.
  const json address = answer->is_object() ? answer->value("authorize_url", json()) : json();
  if (!address.is_string() ||
      !is_allowed_authorize_address(address.get_ref<const std::string&>())) {
    return std::unexpected(std::string(kBadAuthorizeAddress));
  }
  // The sign-in's life counts from the backend's answer, however long the start call took.
  services.pending_sign_in.replace({.verifier = std::move(verifier), .created = now()});
  const std::string& text = address.get_ref<const std::string&>();
  // The pending sign-in is already stored when the opener runs, so if the browser fails to open it
  // still stays in place until it expires or is replaced.
  if (auto opened = open_in_system_browser(services.processes, text); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return text;
}

std::expected<void, std::string> open_in_system_browser(const platform::Processes& processes,
                                                        std::string_view address) {
  const auto url = boost::urls::parse_absolute_uri(address);
  if (!url || !equals_ignoring_ascii_case(url->scheme(), "https")) {
    return std::unexpected(std::string(kNotHttps));
  }
  if (!platform::open_in_default_browser(processes, address)) {
    return std::unexpected(std::string(kBrowserNotStarted));
  }
  return {};
}

std::expected<void, std::string> finish_external_sign_in(
    AccountServices& services, std::string_view code, std::chrono::steady_clock::time_point now) {
  // take empties the slot before any check, so a stale sign-in, a malformed code or a failed
  // exchange each use it up and the operator must start again.
  const auto pending = services.pending_sign_in.take();
  // Age is measured on the steady clock; at exactly 600 seconds the sign-in is already refused.
  if (!pending || now - pending->created >= kPendingSignInLife) {
    return std::unexpected(std::string(kNotExpected));
  }
  if (!is_code(code)) return std::unexpected(std::string(kBadCode));
  trace("oauth finish");
  const auto answer = services.backend.plain_post("/api/oauth/desktop/finish",
                                               json{{"code", code}, {"verifier", pending->verifier}});
  if (!answer) {
    std::string text = backend_error_text(answer.error());
    return std::unexpected(text.empty() ? std::string(kFinishFailed) : std::move(text));
  }
  auto account = account_of(*answer);
  if (!account) return std::unexpected(std::string(kBadFinishAnswer));
  // The account is stored before link_account, which reads the held token from the slot, and the
  // signer is woken last so that it sees the new account.
  services.external_account.store(std::move(*account));
  link_account(services);
  services.signer_wake.signal();
  return {};
}

}  // namespace orvik::account
