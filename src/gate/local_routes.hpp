#pragma once

// The routes under "/local/" that the program serves itself: the devices and the sign-in state only
// the workstation has. A stricter origin check than the proxy's applies, then dispatch by exact
// path and method.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/http_server.hpp"

namespace orvik::gate {

class Gate;
struct GateServices;

struct LocalRoute {
  std::string_view path;
  std::string_view method;  // "GET" or "POST"
  std::function<GateResponse(Gate&, GateServices&, const GateRequest&, RequestChannel&)> handler;
};

// The routes the program serves.
[[nodiscard]] const std::vector<LocalRoute>& local_routes();

// Serves a "/local/" request that passed the cookie test. `method` is "GET" or "POST".
void serve_local(Gate& gate, GateServices& services, const GateRequest& request,
                 std::string_view method, std::string_view path, RequestChannel& channel);

// The request's JSON body, or nullopt when Content-Length (trimmed; missing counts as 0) is not a
// decimal number, is 0 or above `limit`, when Transfer-Encoding is present, when fewer bytes arrive
// than announced, or when the body is not JSON.
[[nodiscard]] std::optional<nlohmann::json> read_json_body(const GateRequest& request,
                                                           RequestChannel& channel,
                                                           std::size_t limit);

}  // namespace orvik::gate
