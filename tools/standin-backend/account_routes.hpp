#pragma once

#include <cstdint>

// The calls that need a signed-in caller: GET /api/cabinets and POST /api/cabinets/{id}/select
// (a device session token, an account token or a workstation key), POST /api/account/link (a
// device session token with the account token in X-Orvik-Account) and POST /api/account/logout (an
// account token). A device session token is good only with the X-Machine it was issued to.
// Refusals are 401 with {"error", "code"}.
// Thread contract: the routes may run on any number of threads at once.

#include <nlohmann/json_fwd.hpp>

namespace orvik::standin {

class Router;
class TokenBook;
struct Caller;

// The cabinets `caller` works for, as GET /api/cabinets lists them before the caller's choice is
// marked: the demo cabinets for a device session (its own organisation first) or a workstation key,
// the one cabinet an account is bound to, if any.
[[nodiscard]] nlohmann::json cabinets_of(const Caller& caller);

// True when `cabinet_id` is one of cabinets_of(caller).
[[nodiscard]] bool works_for(const Caller& caller, std::int64_t cabinet_id);

// `tokens` must outlive the routes.
void add_account_routes(Router& routes, TokenBook& tokens);

}  // namespace orvik::standin
