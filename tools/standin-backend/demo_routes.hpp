#pragma once

namespace orvik::standin {

class Router;
class SignerDesk;
class TokenBook;

// The JSON endpoints of the demo chat page: GET /api/status, /api/watch, /api/notifications,
// /api/artifacts, /api/operations, /api/preferences and /api/chat/suggestions, which it polls;
// POST /api/preferences (a change of known settings) and POST /api/chat/messages ({"text"}: the
// assistant's reply). Its cabinets need a signed-in caller and live in account_routes; the GETs of
// watch, notifications, artifacts, operations, preferences and suggestions asked for one cabinet
// ("?cabinet_id=N") answer only a caller of `tokens` who works for it (cabinet_scope.hpp). The
// status's "signer" member tells whether the workstation's signer is connected to `signer`. Both
// must outlive the routes.
void add_demo_routes(Router& routes, const SignerDesk& signer, const TokenBook& tokens);

}  // namespace orvik::standin
