/*
 * Decides which cabinets a caller may see and keeps, in memory only, which one each caller has
 * selected. The routes registered here list and select cabinets, link an account to a device
 * session and end an account session. cabinets_of builds the list from the caller's kind, and both
 * works_for and CabinetChoices read it. One CabinetChoices is shared by the two cabinet routes
 * through a shared_ptr each captures, and every route resolves the caller with identify first.
 */
#include "account_routes.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "backend/token_forms.hpp"
#include "callers.hpp"
#include "common/crypto.hpp"
#include "common/mutex.hpp"
#include "demo_data.hpp"
#include "router.hpp"
#include "token_book.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kCabinetsPrefix = "/api/cabinets/";
constexpr std::string_view kSelectSuffix = "/select";

// A fixed demo cabinet carrying whatever id the account is bound to.
json account_cabinet(std::int64_t id) {
  return {{"id", id},
          {"name", "ООО «Лебедев и партнёры»"},
          {"inn", "7728168971"},
          {"role", "Дистрибьютор"},
          {"product_groups", {"Упакованная вода", "Соки"}}};
}

}  // namespace

bool works_for(const Caller& caller, std::int64_t cabinet_id) {
  const json cabinets = cabinets_of(caller);
  return std::ranges::any_of(cabinets, [cabinet_id](const json& cabinet) {
    return cabinet.value("id", json()) == cabinet_id;
  });
}

json cabinets_of(const Caller& caller) {
  switch (caller.kind) {
    case CallerKind::kWorkstationKey:
      return demo_cabinets();
    case CallerKind::kAccount:
      return caller.grant.cabinet_id ? json::array({account_cabinet(*caller.grant.cabinet_id)})
                                     : json::array();
    case CallerKind::kDevice:
      break;
  }
  // Device session: the demo list with its first cabinet rewritten as the session's own
  // organisation.
  json cabinets = demo_cabinets();
  json& own = cabinets[0];
  const TokenGrant& session = caller.grant;
  own["inn"] = session.inn;
  // Certificate INN equals session INN: the holder acts for their own organisation, renamed only
  // when the session has a name. Otherwise the name comes from the delegation's principal_name, or
  // a text with the INN, and the delegation is attached.
  if (session.inn == session.certificate_inn) {
    if (!session.organization.empty()) own["name"] = session.organization;
  } else {
    own["name"] = session.delegation.is_object() && session.delegation.contains("principal_name")
                      ? session.delegation["principal_name"]
                      : json("Организация, ИНН " + session.inn);
    own["delegation"] = session.delegation;
  }
  // A non-empty contour is stamped on every cabinet, not just the own one.
  if (!session.contour.empty()) {
    for (json& cabinet : cabinets) cabinet["contour"] = session.contour;
  }
  return cabinets;
}

namespace {

// Which cabinet each caller has selected: a device session by workstation, certificate and
// organisation (so a renewed token keeps it), an account by its id, a key by its digest.
// Thread contract: any thread; guarded by mutex_.
class CabinetChoices {
 public:
  [[nodiscard]] json listed(const Caller& caller) {
    json cabinets = cabinets_of(caller);
    const std::optional<std::int64_t> chosen = selected(key_of(caller));
    for (std::size_t i = 0; i < cabinets.size(); ++i) {
      // With no stored choice the first cabinet is marked. A stored id not in the current list
      // leaves all of them unmarked.
      cabinets[i]["selected"] = chosen ? cabinets[i]["id"] == *chosen : i == 0;
    }
    return cabinets;
  }

  // The cabinet selected, or nullopt when the caller has no cabinet `id`.
  [[nodiscard]] std::optional<json> select(const Caller& caller, std::int64_t id) {
    // The list is built without the lock, and only the map write takes it. A later select replaces
    // the earlier choice.
    for (json cabinet : cabinets_of(caller)) {
      if (cabinet["id"] != id) continue;
      {
        MutexLock lock(mutex_);
        selected_[key_of(caller)] = id;
      }
      cabinet["selected"] = true;
      return cabinet;
    }
    return std::nullopt;
  }

 private:
  static std::string key_of(const Caller& caller) {
    switch (caller.kind) {
      case CallerKind::kDevice:
        // The device key leaves the token out, so a renewed token for the same machine,
        // certificate, INN and contour finds the earlier choice. The kind prefixes keep keys of
        // different kinds apart, and a workstation key is recorded by its SHA-256 hex digest.
        return "device " + caller.grant.machine_id + " " + caller.grant.thumbprint + " " +
               caller.grant.inn + " " + caller.grant.contour;
      case CallerKind::kAccount:
        return "account " + caller.grant.account_id;
      case CallerKind::kWorkstationKey:
        break;
    }
    return "key " + sha256_hex(caller.token);
  }
  std::optional<std::int64_t> selected(const std::string& key) {
    MutexLock lock(mutex_);
    const auto it = selected_.find(key);
    return it == selected_.end() ? std::nullopt : std::optional(it->second);
  }

  Mutex mutex_;
  std::map<std::string, std::int64_t> selected_ GUARDED_BY(mutex_);
};

// "{id}/select" after the cabinets prefix: a signed 64-bit decimal id, '+' allowed.
std::optional<std::int64_t> selected_id(std::string_view path) {
  // Example: "/api/cabinets/+42/select" gives 42 and "/api/cabinets/-7/select" gives -7. "++42",
  // "42x" or a number beyond int64 give nullopt, since from_chars must consume every character
  // without a range error.
  if (!path.starts_with(kCabinetsPrefix) || !path.ends_with(kSelectSuffix)) return std::nullopt;
  std::string_view digits = path.substr(
      kCabinetsPrefix.size(), path.size() - kCabinetsPrefix.size() - kSelectSuffix.size());
  // from_chars does not accept '+', so one is stripped here and a second one is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

void add_account_routes(Router& routes, TokenBook& tokens) {
  auto choices = std::make_shared<CabinetChoices>();
  routes.add("GET", "/api/cabinets", [&tokens, choices](const Request& request) {
    auto caller = identify(request, tokens);
    if (!caller) return caller.error();
    return json_answer(200, choices->listed(*caller));
  });
  routes.add_prefix("POST", std::string(kCabinetsPrefix),
                    [&tokens, choices](const Request& request) {
                      // The path is checked before the caller, so a malformed address answers 404
                      // with or without credentials.
                      const auto id = selected_id(request.path);
                      if (!id) return error_answer(404, "Адрес не найден.", "not_found");
                      auto caller = identify(request, tokens);
                      if (!caller) return caller.error();
                      auto cabinet = choices->select(*caller, *id);
                      if (!cabinet)
                        return error_answer(404, "Кабинет не найден.", "cabinet_not_found");
                      return json_answer(200, *cabinet);
                    });
  routes.add("POST", "/api/account/link", [&tokens](const Request& request) {
    auto caller = identify(request, tokens);
    if (!caller) return caller.error();
    if (caller->kind != CallerKind::kDevice) {
      return unauthorized("Привязать учётную запись можно только ко входу по сертификату.",
                          "device_token_required");
    }
    if (count_headers(request.headers, "X-Orvik-Account") != 1) {
      return error_answer(400, "Не указана учётная запись для привязки.", "account_missing");
    }
    const std::string& account_token = *find_header(request.headers, "X-Orvik-Account");
    std::expected<TokenGrant, TokenRefusal> account = std::unexpected(TokenRefusal::kUnknown);
    // Only a token with the account prefix is looked up. Any other stays kUnknown and is refused
    // below.
    if (account_token.starts_with(backend::kAccountTokenPrefix)) {
      account = tokens.find(account_token, unix_now());
    }
    if (!account) {
      return unauthorized("Учётная запись не найдена или её вход завершён.", "account_invalid");
    }
    // The body must be JSON sent with a JSON Content-Type, but its content is not used.
    if (auto body = parse_json_body(request); !body) return body.error();
    tokens.link(caller->token, account->account_id);
    return json_answer(200, {{"ok", true}, {"account_id", account->account_id}});
  });
  routes.add("POST", "/api/account/logout", [&tokens](const Request& request) {
    auto caller = identify(request, tokens);
    if (!caller) return caller.error();
    if (caller->kind != CallerKind::kAccount) {
      return unauthorized("Выйти можно только из учётной записи.", "account_token_required");
    }
    (void)tokens.revoke(caller->token);
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
