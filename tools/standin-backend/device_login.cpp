/*
 * Runs certificate login in two steps that share a map of outstanding challenges held under
 * mutex_. start checks the machine id, thumbprint, optional contour and organisation INN, then
 * stores a challenge under a random id and answers its text. finish removes that challenge, so it
 * serves one attempt. It verifies the CAdES signature, compares the signed content and signer
 * thumbprint with the challenge and takes the holder's INN from the certificate subject. It
 * applies the policy's unknown participants and delegations, then issues a device token. The
 * public start and finish wrap the checked versions to bump the policy's counters.
 */
#include "device_login.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "common/random.hpp"
#include "config/settings.hpp"
#include "expiring_entries.hpp"
#include "request_log.hpp"
#include "router.hpp"
#include "sign_in_codec.hpp"
#include "sign_in_policy.hpp"
#include "subject/subject.hpp"
#include "token_book.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// Outstanding challenges beyond this many push out the oldest.
constexpr std::size_t kMostChallenges = 10'000;
// The contour of a login that names none.
constexpr std::string_view kDefaultContour = "prod";

// 40 upper-case hexadecimal digits, as the store writes a SHA-1 thumbprint.
bool is_thumbprint(std::string_view text) {
  // Upper-case only: a lower-case thumbprint of the right length is refused.
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

Answer bad_request(std::string_view message, std::string_view code) {
  return error_answer(400, message, code);
}

// Absent and non-string members both give nullopt; callers tell them apart with contains().
std::optional<std::string> optional_text(const json& body, const char* name) {
  if (!body.contains(name)) return std::nullopt;
  return body[name].is_string() ? std::optional(body[name].get<std::string>()) : std::nullopt;
}

}  // namespace

Answer DeviceLogin::start(const Request& request) {
  // Every start counts once; any non-200 answer, a policy refusal included, also counts as a
  // failure.
  policy_.count(SignInCounter::kLoginStarts);
  Answer answer = start_checked(request);
  if (answer.status != 200) policy_.count(SignInCounter::kLoginFailures);
  return answer;
}

Answer DeviceLogin::finish(const Request& request) {
  policy_.count(SignInCounter::kLoginFinishes);
  Answer answer = finish_checked(request);
  // Each finish counts exactly one of kLogins or kLoginFailures.
  policy_.count(answer.status == 200 ? SignInCounter::kLogins : SignInCounter::kLoginFailures);
  return answer;
}

Answer DeviceLogin::start_checked(const Request& request) {
  // The policy's refusal is taken before the body is read, so it applies whatever the body holds.
  if (auto refusal = policy_.take_refusal(LoginStage::kStart)) return *refusal;
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object())
    return bad_request("Запрос входа должен быть объектом JSON.", "invalid_request");
  // Only these four members are accepted; any other name is refused before the values are checked.
  for (const auto& [name, value] : body->items()) {
    if (name != "machine_id" && name != "thumbprint" && name != "contour" &&
        name != "organization_inn") {
      return bad_request("Неизвестное поле запроса входа «" + name + "».", "invalid_request");
    }
  }
  // A missing or non-string machine_id becomes an empty string, so all three cases go through the
  // same is_machine_id check.
  const std::string machine_id = body->value("machine_id", json()).is_string()
                                     ? (*body)["machine_id"].get<std::string>()
                                     : std::string();
  if (!is_machine_id(machine_id)) {
    return bad_request("Неверный идентификатор рабочего места.", "invalid_machine");
  }
  const std::string thumbprint = body->value("thumbprint", json()).is_string()
                                     ? (*body)["thumbprint"].get<std::string>()
                                     : std::string();
  if (!is_thumbprint(thumbprint)) {
    return bad_request("Отпечаток сертификата должен состоять из 40 шестнадцатеричных цифр.",
                       "invalid_thumbprint");
  }
  const std::optional<std::string> contour = optional_text(*body, "contour");
  // An absent contour is allowed, but one that is present and not a string is refused.
  if (body->contains("contour") && !contour) {
    return bad_request("Контур должен быть строкой.", "invalid_request");
  }
  const SignInRules rules = policy_.rules();
  // A named contour must be listed in the policy's rules; the rules are copied once and used for
  // this one check.
  if (contour && std::ranges::find(rules.contours, *contour) == rules.contours.end()) {
    return bad_request("Сервер не работает с контуром «" + *contour + "».", "contour_not_allowed");
  }
  const std::optional<std::string> organization_inn = optional_text(*body, "organization_inn");
  // A present organization_inn must be a string that config::is_inn accepts.
  if (body->contains("organization_inn") &&
      (!organization_inn || !config::is_inn(*organization_inn))) {
    return bad_request("ИНН организации должен состоять из 10 или 12 цифр.",
                       "invalid_organization_inn");
  }

  const std::int64_t now = unix_now();
  const std::string id = random_uuid_hex();
  // The text joins a fixed prefix, a random part and the current UTC time, so no two challenges
  // share a text; finish requires the signed content to equal it exactly.
  Challenge challenge{.data = "Таврел · вход рабочего места · " + random_base64url(32) + " · " +
                              rfc3339_utc(std::chrono::system_clock::now()),
                      .machine_id = machine_id,
                      .thumbprint = thumbprint,
                      .contour = contour,
                      .organization_inn = organization_inn,
                      .expires_at = now + kChallengeSeconds};
  json answer = {{"challenge_id", id}, {"data", challenge.data}, {"expires_in", kChallengeSeconds}};
  if (contour) answer["contour"] = *contour;
  {
    // The lock covers only the map; make_room runs before each insert to keep the map within
    // kMostChallenges.
    MutexLock lock(mutex_);
    make_room(challenges_, now, kMostChallenges);
    challenges_.emplace(id, std::move(challenge));
  }
  return json_answer(200, answer);
}

// The entry is erased before expiry is checked, so an expired challenge is also removed, and a
// second try with the same id finds nothing.
std::optional<DeviceLogin::Challenge> DeviceLogin::take_challenge(const std::string& id) {
  MutexLock lock(mutex_);
  const auto it = challenges_.find(id);
  if (it == challenges_.end()) return std::nullopt;
  Challenge challenge = std::move(it->second);
  challenges_.erase(it);
  // A challenge is already stale at expires_at itself, not only after it.
  if (challenge.expires_at <= unix_now()) return std::nullopt;
  return challenge;
}

Answer DeviceLogin::finish_checked(const Request& request) {
  if (auto refusal = policy_.take_refusal(LoginStage::kFinish)) return *refusal;
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // Exactly two members, both strings; an extra member makes the request malformed.
  const bool well_formed = body->is_object() && body->size() == 2 &&
                           body->value("challenge_id", json()).is_string() &&
                           body->value("signature", json()).is_string();
  if (!well_formed) {
    return bad_request("Запрос завершения входа должен содержать challenge_id и signature.",
                       "invalid_request");
  }
  // The challenge is spent by this attempt, whatever its outcome.
  const auto challenge = take_challenge((*body)["challenge_id"].get<std::string>());
  if (!challenge) {
    return error_answer(401, "Запрос на вход не найден или устарел. Начните вход заново.",
                        "challenge_invalid");
  }
  // The challenge was taken above, so without a verifier the 503 still spends it.
  if (!verifier_) {
    return error_answer(503, "Проверка подписей на сервере не настроена.",
                        "verification_unavailable");
  }
  const auto verified = verifier_->verify((*body)["signature"].get<std::string>(), std::nullopt);
  if (!verified) {
    // Unlike the other refusals, this one adds the verifier's error text as detail.
    Answer refusal = json_answer(401, {{"error", "Подпись запроса на вход не прошла проверку."},
                                       {"code", "signature_invalid"},
                                       {"detail", verified.error()}});
    return refusal;
  }
  if (verified->content != challenge->data) {
    return error_answer(401, "Подписан не тот запрос на вход.", "signature_invalid");
  }
  if (verified->thumbprint != challenge->thumbprint) {
    return error_answer(401, "Подпись сделана другим сертификатом.", "thumbprint_mismatch");
  }
  const subject::SubjectFields holder = subject::parse_subject(verified->subject);
  // The holder's INN is required even when an organisation was named, because a delegation is
  // matched on the holder as agent.
  if (holder.inn.empty()) {
    return error_answer(403, "В сертификате нет ИНН владельца.", "certificate_without_inn");
  }

  const SignInRules rules = policy_.rules();
  // The login's INN is the organisation named at start, else the holder's: holder A naming
  // organisation B logs in as B and needs a delegation from B to A.
  const std::string inn = challenge->organization_inn.value_or(holder.inn);
  // Without a named contour, unknown participants are matched against "prod", yet the token gets
  // "" and the answer omits contour.
  const std::string contour(challenge->contour.value_or(std::string(kDefaultContour)));
  // An unknown-participant entry with an empty contour refuses its INN in every contour; otherwise
  // only in its own.
  const bool unknown = std::ranges::any_of(rules.unknown_participants, [&](const auto& entry) {
    return entry.first == inn && (entry.second.empty() || entry.second == contour);
  });
  if (unknown) {
    return error_answer(401,
                        "Участник оборота с ИНН " + inn + " не найден в контуре «" + contour + "».",
                        "participant_not_found");
  }
  json delegation;
  // When the INN is the holder's own, no delegation is looked up and delegation stays null in the
  // token and the answer.
  if (inn != holder.inn) {
    const auto it = std::ranges::find_if(rules.delegations, [&](const Delegation& d) {
      return d.principal_inn == inn && d.agent_inn == holder.inn;
    });
    if (it == rules.delegations.end()) {
      return error_answer(403,
                          "Нет действующей доверенности от организации с ИНН " + inn +
                              " для владельца сертификата.",
                          "delegation_invalid");
    }
    delegation = it->description;
  }

  TokenGrant grant{.kind = TokenKind::kDevice,
                   .expires_at = unix_now() + rules.device_token_seconds,
                   .machine_id = challenge->machine_id,
                   .thumbprint = challenge->thumbprint,
                   .inn = inn,
                   .certificate_inn = holder.inn,
                   .organization = holder.organization,
                   .contour = challenge->contour.value_or(""),
                   .delegation = delegation};
  // Copied before the grant is moved into the token book.
  const std::int64_t expires_at = grant.expires_at;
  const std::string token = tokens_.issue(std::move(grant));
  json answer = {{"token", token},
                 {"expires_at", expires_at},
                 {"inn", inn},
                 {"certificate_verified", true},
                 {"thumbprint", challenge->thumbprint},
                 {"certificate_inn", holder.inn},
                 {"delegation", delegation},
                 {"organization", holder.organization},
                 {"person", holder.person}};
  if (challenge->contour) answer["contour"] = *challenge->contour;
  return json_answer(200, answer);
}

void add_device_login_routes(Router& routes, DeviceLogin& login) {
  routes.add("POST", "/api/device/login/start",
             [&login](const Request& request) { return login.start(request); });
  routes.add("POST", "/api/device/login/finish",
             [&login](const Request& request) { return login.finish(request); });
}

}  // namespace orvik::standin
