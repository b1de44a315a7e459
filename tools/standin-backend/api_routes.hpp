#pragma once

namespace orvik::standin {

class Router;

// The service endpoints: GET /api/health and GET /api/oauth/providers.
void add_api_routes(Router& routes);

}  // namespace orvik::standin
