#pragma once

namespace orvik::standin {

class Router;
class SignerDesk;

// The JSON endpoints of the demo chat page: GET /api/status, /api/watch, /api/notifications,
// /api/artifacts, /api/operations, /api/preferences and /api/chat/suggestions, which it polls;
// POST /api/preferences (a change of known settings) and POST /api/chat/messages ({"text"}: the
// assistant's reply). Its cabinets need a signed-in caller and live in account_routes. The status's
// "signer" member tells whether the workstation's signer is connected to `signer`, which must
// outlive the routes.
void add_demo_routes(Router& routes, const SignerDesk& signer);

}  // namespace orvik::standin
