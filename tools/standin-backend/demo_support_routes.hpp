#pragma once

// The demo workspace's support screen, which cannot reach the control API through the
// workstation's gate:
//   GET /api/demo/support -> {"heartbeat": the last heartbeat received or null, "heartbeats": how
//       many were received, "results": the last 10 diagnostic results received, newest first,
//       "result_count": how many were received}
// It needs an authorised caller (see callers.hpp). The records come from a DesktopRecordSource.
// Thread contract: the route may run on any number of threads at once, and so may the source's
// functions.

#include <functional>
#include <nlohmann/json_fwd.hpp>

namespace orvik::standin {

class Dispatcher;
class Router;
class TokenBook;

// What the stand-in recorded of the workstation's diagnostics, each a JSON array, oldest first:
// the heartbeats and the diagnostic results it received. Anything but an array counts as empty.
struct DesktopRecordSource {
  std::function<nlohmann::json()> heartbeats;
  std::function<nlohmann::json()> results;
};

// The records as the control API lists them, GET /__standin/desktop/heartbeats and
// /__standin/desktop/results, asked of `dispatcher`'s control routes at each call: empty while no
// such routes are registered. `dispatcher` must outlive the source.
[[nodiscard]] DesktopRecordSource control_api_records(Dispatcher& dispatcher);

// `tokens` must outlive the routes.
void add_demo_support_routes(Router& routes, DesktopRecordSource source, const TokenBook& tokens);

}  // namespace orvik::standin
