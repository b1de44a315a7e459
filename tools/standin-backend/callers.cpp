/*
 * Works out who is calling an authorised route from its bearer token, and describes that
 * credential without its secret. identify takes the text after "Bearer ". A token with neither the
 * device nor the account prefix is a workstation key if it is long enough. Any other token is
 * looked up in the TokenBook at the current time, and a device token must also match the X-Machine
 * header. credential_of turns the resulting Caller into JSON and shows only a hash of a
 * workstation key.
 */
#include "callers.hpp"

#include "answers.hpp"
#include "backend/token_forms.hpp"
#include "common/crypto.hpp"

namespace orvik::standin {
namespace {

// A configured workstation key is any bearer of this length or more that is not a token of ours.
constexpr std::size_t kShortestWorkstationKey = 32;

}  // namespace

Answer unauthorized(std::string_view message, std::string_view code) {
  return error_answer(401, message, code);
}

// Device and account cases return inside the switch; a workstation key falls through to the final
// return, which gives the lower-case SHA-256 hex of the token and never the token itself.
nlohmann::json credential_of(const Caller& caller) {
  switch (caller.kind) {
    case CallerKind::kDevice:
      return {{"kind", "device"},
              {"thumbprint", caller.grant.thumbprint},
              {"contour", caller.grant.contour},
              {"machine_id", caller.grant.machine_id}};
    case CallerKind::kAccount:
      return {{"kind", "account"}, {"account_id", caller.grant.account_id}};
    case CallerKind::kWorkstationKey:
      break;
  }
  return {{"kind", "key"}, {"key_sha256", sha256_hex(caller.token)}};
}

std::expected<Caller, Answer> identify(const Request& request, const TokenBook& tokens) {
  const std::string* authorization = find_header(request.headers, "Authorization");
  if (!authorization) return std::unexpected(unauthorized("Требуется вход.", "unauthorized"));
  // The dispatcher has already refused anything but one "Bearer {token}".
  const std::string token = authorization->substr(7);
  const bool device = token.starts_with(backend::kDeviceTokenPrefix);
  // A token without either prefix never reaches the book: a 40-character one is accepted as a
  // workstation key, a 31-character one is refused as token_invalid.
  if (!device && !token.starts_with(backend::kAccountTokenPrefix)) {
    if (token.size() < kShortestWorkstationKey) {
      return std::unexpected(unauthorized("Ключ доступа не принят.", "token_invalid"));
    }
    return Caller{.kind = CallerKind::kWorkstationKey, .token = token, .grant = {}};
  }
  auto grant = tokens.find(token, unix_now());
  if (!grant) {
    // Only an expired grant gets its own code; every other refusal from the book is reported as
    // token_invalid.
    if (grant.error() == TokenRefusal::kExpired) {
      return std::unexpected(unauthorized("Срок действия входа истёк.", "token_expired"));
    }
    return std::unexpected(unauthorized("Вход не найден или завершён.", "token_invalid"));
  }
  // Only device tokens are bound to a machine, and a missing X-Machine header is refused exactly
  // like a different one.
  if (device) {
    const std::string* machine = find_header(request.headers, "X-Machine");
    if (!machine || *machine != grant->machine_id) {
      return std::unexpected(
          unauthorized("Вход выполнен на другом рабочем месте.", "machine_mismatch"));
    }
  }
  return Caller{.kind = device ? CallerKind::kDevice : CallerKind::kAccount,
                .token = token,
                .grant = std::move(*grant)};
}

}  // namespace orvik::standin
