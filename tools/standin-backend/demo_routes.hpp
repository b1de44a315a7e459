#pragma once

namespace orvik::standin {

class Router;

// The JSON endpoints of the demo chat page: GET /api/status, /api/watch, /api/notifications,
// /api/artifacts, /api/operations, /api/preferences and /api/chat/suggestions, which it polls;
// POST /api/preferences (a change of known settings) and POST /api/chat/messages ({"text"}: the
// assistant's reply). Its cabinets need a signed-in caller and live in account_routes.
void add_demo_routes(Router& routes);

}  // namespace orvik::standin
