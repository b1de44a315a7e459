#pragma once

// The external account beside the certificate session: linking the two on the backend, signing out
// of the account, the cabinets of both merged for the window, the selection of the account's
// cabinet, the credentials of the window's proxied calls, and the state object the window reads.
// Thread contract: any thread. The account, the cabinet flag, the provider list and the session
// each have their own lock, held only to read or update; none is held during a backend call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/services.hpp"
#include "http/http.hpp"

namespace orvik::account {

// The window's picture of the desktop side. With a certificate session manager: the session, the
// account, the providers, the remembered certificate and its key status; in token mode exactly
// "desktop", "mode", "connected" and "contours".
[[nodiscard]] nlohmann::json state_object(AccountServices& services);

// Whether backend calls carry credentials of the workstation: a logged-in certificate session, or
// (without a session manager) a valid configured API token.
[[nodiscard]] bool has_credentials(AccountServices& services);

// Links a held account token to a logged-in certificate session on the backend; the outcome is
// ignored. Runs after a certificate login and after an account sign-in: the second links the two.
void link_account(AccountServices& services);

// Leaves the account's cabinet, forgets a pending sign-in and the account, and tells the backend
// when a token was held (the outcome is ignored).
void logout_account(AccountServices& services);

// The account's cabinets; empty without an account token or on any failure.
[[nodiscard]] std::vector<nlohmann::json> account_cabinets(AccountServices& services);

struct NotHandled {};
// The window's GET "/api/cabinets" answered here when a logged-in certificate session and an
// account are both present: the session's cabinets, then the account's, with "selected" following
// the cabinet flag. Otherwise NotHandled (the request goes to the backend).
[[nodiscard]] std::variant<nlohmann::json, http::BackendError, NotHandled> merged_cabinets(
    AccountServices& services);

// The window selects cabinet `id`: the account's cabinet is selected here (and later proxied calls
// carry the account token); any other selection clears the flag and gives nullopt (the request goes
// to the backend).
[[nodiscard]] std::optional<nlohmann::json> select_account_cabinet(AccountServices& services,
                                                                   std::int64_t id);

// The credentials of a proxied call: the account's while its cabinet is selected and its token
// held, else the common headers. The error is the message of a failed token lookup.
[[nodiscard]] std::expected<http::HttpHeaders, std::string> proxy_headers(
    AccountServices& services);

}  // namespace orvik::account
