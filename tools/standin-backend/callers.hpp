#pragma once

// Who is calling an authorised /api route: a device session token (good only with the X-Machine it
// was issued to), an account token or a configured workstation key (any other bearer of 32
// characters or more). Refusals are 401 with {"error", "code"}.
// Thread contract: plain functions over a TokenBook, which may be shared by any number of threads.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "http_message.hpp"
#include "token_book.hpp"

namespace orvik::standin {

enum class CallerKind { kDevice, kAccount, kWorkstationKey };

struct Caller {
  CallerKind kind;
  std::string token;
  TokenGrant grant;  // device and account tokens
};

// The caller of `request`, whose credential headers the dispatcher has already checked for form.
[[nodiscard]] std::expected<Caller, Answer> identify(const Request& request,
                                                     const TokenBook& tokens);

[[nodiscard]] Answer unauthorized(std::string_view message, std::string_view code);

// Which credential a caller used, without the secret itself, as the control API lists it:
// {"kind": "device", "thumbprint", "contour", "machine_id"}, {"kind": "account", "account_id"} or
// {"kind": "key", "key_sha256": the lower-case hexadecimal SHA-256 of the key}.
[[nodiscard]] nlohmann::json credential_of(const Caller& caller);

}  // namespace orvik::standin
