#pragma once

// Who is calling an authorised /api route: a device session token (good only with the X-Machine it
// was issued to), an account token or a configured workstation key (any other bearer of 32
// characters or more). Refusals are 401 with {"error", "code"}.
// Thread contract: plain functions over a TokenBook, which may be shared by any number of threads.

#include <expected>
#include <string>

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

}  // namespace orvik::standin
