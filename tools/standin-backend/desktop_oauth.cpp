/*
 * Stands in for desktop OAuth sign-in with PKCE, in three steps. start records a pending sign-in
 * under a random state and returns a provider authorize address. authorize takes that pending
 * entry and issues a one-time code bound to its challenge. finish exchanges the code and a
 * verifier for an account token from the token book. Pending sign-ins and codes sit in two maps
 * under mutex_, each trimmed by make_room and checked against its expiry when used. The sign-in
 * policy counts starts, finishes and successful sign-ins, and supplies the token's lifetime and
 * cabinet.
 */
#include "desktop_oauth.hpp"

#include <nlohmann/json.hpp>

#include "backend/token_forms.hpp"
#include "answers.hpp"
#include "common/random.hpp"
#include "expiring_entries.hpp"
#include "router.hpp"
#include "sign_in_codec.hpp"
#include "sign_in_policy.hpp"
#include "token_book.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kClientId = "orvik-standin-desktop";
// The limit passed to make_room for each of the two maps.
constexpr std::size_t kMostPending = 10'000;

// Any provider other than "google" gets the second account. Only validated providers reach here,
// by way of start.
json provider_account(std::string_view provider) {
  if (provider == "google") {
    return {{"id", "google:104553201"},
            {"provider", "google"},
            {"name", "Анна Лебедева"},
            {"email", "anna.lebedeva@example.com"}};
  }
  return {{"id", "yandex:58820417"},
          {"provider", "yandex"},
          {"name", "Анна Лебедева"},
          {"login", "anna.lebedeva"}};
}

std::string authorize_address(std::string_view provider, const std::string& redirect_uri,
                              const std::string& state, const std::string& challenge) {
  // Only redirect_uri is percent-encoded. The state is hexadecimal and the challenge base64url, so
  // both are already safe in a query.
  std::string query = "response_type=code&client_id=" + std::string(kClientId) +
                      "&redirect_uri=" + percent_encode(redirect_uri) + "&state=" + state +
                      "&code_challenge=" + challenge + "&code_challenge_method=S256";
  if (provider == "google") {
    return std::string(backend::kGoogleAuthorizePrefix) + query +
           "&scope=openid%20email%20profile&prompt=select_account";
  }
  return std::string(backend::kYandexAuthorizePrefix) + query + "&force_confirm=yes";
}

// The first parameter with the name wins; later duplicates are ignored.
const std::string* param(const std::vector<std::pair<std::string, std::string>>& params,
                         std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

Answer DesktopOauth::start(const Request& request) {
  // Counted before any validation, so malformed starts are counted too.
  policy_.count(SignInCounter::kOauthStarts);
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return error_answer(400, "Неверный запрос входа.", "invalid_request");
  const json provider = body->value("provider", json());
  if (provider != "google" && provider != "yandex") {
    return error_answer(400, "Неизвестный способ входа.", "provider_unknown");
  }
  const json port = body->value("port", json());
  if (!port.is_number_integer() || port.get<std::int64_t>() < 1 ||
      port.get<std::int64_t>() > 65535) {
    return error_answer(400, "Неверный порт для возврата после входа.", "invalid_port");
  }
  const json challenge = body->value("challenge", json());
  // Exactly 43 base64url characters, the unpadded length of a SHA-256 digest of 32 bytes.
  if (!challenge.is_string() || !is_base64url(challenge.get_ref<const std::string&>(), 43, 43)) {
    return error_answer(400, "Неверный код проверки входа (PKCE).", "invalid_challenge");
  }
  const std::string state = random_uuid_hex();
  Pending pending{.provider = provider.get<std::string>(),
                  .redirect_uri = "http://127.0.0.1:" + std::to_string(port.get<std::int64_t>()) +
                                  "/local/oauth/done",
                  .challenge = challenge.get<std::string>(),
                  .expires_at = unix_now() + kOauthSeconds};
  const std::string address =
      authorize_address(pending.provider, pending.redirect_uri, state, pending.challenge);
  {
    MutexLock lock(mutex_);
    // Room is made before the new entry goes in, so the map stays within kMostPending.
    make_room(pending_, unix_now(), kMostPending);
    pending_.emplace(state, std::move(pending));
  }
  return json_answer(200, {{"authorize_url", address}});
}

std::expected<std::string, Answer> DesktopOauth::authorize(std::string_view query, bool deny) {
  const auto params = parse_form_query(query);
  if (!params) {
    return std::unexpected(error_answer(400, "Malformed query.", "invalid_query"));
  }
  const std::string* state = param(*params, "state");
  const std::string* redirect_uri = param(*params, "redirect_uri");
  const std::string* challenge = param(*params, "code_challenge");
  const std::string* method = param(*params, "code_challenge_method");
  const std::string* response_type = param(*params, "response_type");
  const std::string* client_id = param(*params, "client_id");
  if (!state || !redirect_uri || !challenge || !method || *method != "S256" || !response_type ||
      *response_type != "code" || !client_id || *client_id != kClientId) {
    return std::unexpected(error_answer(
        400,
        "The authorisation query lacks state, redirect_uri, code_challenge, S256, code or "
        "the client id.",
        "invalid_authorize_query"));
  }
  const std::int64_t now = unix_now();
  Pending pending;
  {
    MutexLock lock(mutex_);
    const auto it = pending_.find(*state);
    // An expired entry is not erased here; it answers 404 like an unknown state.
    if (it == pending_.end() || it->second.expires_at <= now) {
      return std::unexpected(
          error_answer(404, "No sign-in is waiting for this state.", "state_unknown"));
    }
    // The entry is taken out before redirect_uri and challenge are compared, so a mismatched
    // request still uses up the state.
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (pending.redirect_uri != *redirect_uri || pending.challenge != *challenge) {
    return std::unexpected(error_answer(
        400, "redirect_uri or code_challenge differ from the start.", "authorize_mismatch"));
  }
  // A denial redirects with an error and no code, and the state is already spent.
  if (deny) return pending.redirect_uri + "?error=access_denied&state=" + *state;
  std::string code = random_base64url(32);
  {
    MutexLock lock(mutex_);
    // The code's expiry counts from the same `now` that was used to check the pending entry.
    make_room(codes_, now, kMostPending);
    codes_.emplace(code, Grant{.provider = pending.provider,
                               .challenge = pending.challenge,
                               .expires_at = now + kOauthSeconds});
  }
  return pending.redirect_uri + "?code=" + code + "&state=" + *state;
}

Answer DesktopOauth::finish(const Request& request) {
  // Every finish is counted, but a sign-in only when the checked answer is 200.
  policy_.count(SignInCounter::kOauthFinishes);
  Answer answer = finish_checked(request);
  if (answer.status == 200) policy_.count(SignInCounter::kOauthSignIns);
  return answer;
}

Answer DesktopOauth::finish_checked(const Request& request) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // Both "code" and "verifier" must be strings. Other members are ignored.
  const bool well_formed = body->is_object() && body->value("code", json()).is_string() &&
                           body->value("verifier", json()).is_string();
  if (!well_formed) {
    return error_answer(400, "Запрос завершения входа должен содержать code и verifier.",
                        "invalid_request");
  }
  const auto& code = (*body)["code"].get_ref<const std::string&>();
  const auto& verifier = (*body)["verifier"].get_ref<const std::string&>();
  std::optional<Grant> grant;
  {
    MutexLock lock(mutex_);
    if (const auto it = codes_.find(code); it != codes_.end()) {
      grant = std::move(it->second);
      codes_.erase(it);  // a code is spent by its first use, whatever the outcome
    }
  }
  // An expired code is refused the same way as an unknown one, after it has been erased above.
  if (!grant || grant->expires_at <= unix_now()) {
    return error_answer(400, "Код входа недействителен или уже использован. Начните вход заново.",
                        "invalid_grant");
  }
  // A verifier is 43 to 128 characters of letters, digits and -._~. Its S256 hash must equal the
  // challenge stored with the grant.
  const bool verifier_form =
      verifier.size() >= 43 && verifier.size() <= 128 && std::ranges::all_of(verifier, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
      });
  if (!verifier_form || s256_challenge(verifier) != grant->challenge) {
    return error_answer(400, "Проверка входа не пройдена. Начните вход заново.", "invalid_grant");
  }
  const SignInRules rules = policy_.rules();
  json account = provider_account(grant->provider);
  // The account's id doubles as the token's account_id, and the token's lifetime comes from the
  // policy's current rules.
  TokenGrant token_grant{.kind = TokenKind::kAccount,
                         .expires_at = unix_now() + rules.account_token_seconds,
                         .account_id = account["id"],
                         .account = account,
                         .cabinet_id = rules.account_cabinet_id};
  // Kept before token_grant is moved into issue(), which would leave it unusable.
  const std::int64_t expires_at = token_grant.expires_at;
  const std::string token = tokens_.issue(std::move(token_grant));
  json answer = {{"token", token}, {"expires_at", expires_at}, {"account", account}};
  // "cabinet_id" is added to the answer only when the rules name one.
  if (rules.account_cabinet_id) answer["cabinet_id"] = *rules.account_cabinet_id;
  return json_answer(200, answer);
}

void add_desktop_oauth_routes(Router& routes, DesktopOauth& oauth) {
  routes.add("POST", "/api/oauth/desktop/start",
             [&oauth](const Request& request) { return oauth.start(request); });
  routes.add("POST", "/api/oauth/desktop/finish",
             [&oauth](const Request& request) { return oauth.finish(request); });
}

}  // namespace orvik::standin
