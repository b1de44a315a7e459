#pragma once

namespace orvik::standin {

class Router;

// The JSON endpoints that the demo chat page polls: /api/status, /api/cabinets, /api/watch,
// /api/notifications, /api/artifacts, /api/operations and /api/preferences (GET, and POST of
// changed preferences).
void add_demo_routes(Router& routes);

}  // namespace orvik::standin
