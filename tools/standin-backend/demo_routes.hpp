#pragma once

namespace orvik::standin {

class Router;

// The JSON endpoints of the demo chat page: GET /api/status, /api/cabinets, /api/watch,
// /api/notifications, /api/artifacts, /api/operations, /api/preferences and /api/chat/suggestions,
// which it polls; POST /api/preferences (a change of known settings) and POST /api/chat/messages
// ({"text"}: the assistant's reply).
void add_demo_routes(Router& routes);

}  // namespace orvik::standin
