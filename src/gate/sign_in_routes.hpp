#pragma once

// The local routes of the certificate login, the session and the external account: "/local/state",
// "/local/login", "/local/logout", "/local/certificates", "/local/oauth/start" and
// "/local/oauth/logout"; and the sign-in callback "/local/oauth/done", which admission reaches
// before the cookie check because the system browser, not the window, opens it.

#include <vector>

#include "gate/local_routes.hpp"

namespace orvik::gate {

[[nodiscard]] std::vector<LocalRoute> sign_in_routes();

// The callback page of an external sign-in (GET, Host already checked).
[[nodiscard]] GateResponse finish_sign_in_page(Gate& gate, GateServices& services,
                                               const GateRequest& request);

}  // namespace orvik::gate
