/*
 * Serves the demo support screen from two record lists. control_api_records makes a
 * DesktopRecordSource whose functions send GETs to the dispatcher's control router, and the route
 * summarises whatever arrays the source returns. An empty function, a failed control answer or
 * anything that is not an array counts as an empty list.
 */
#include "demo_support_routes.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "answers.hpp"
#include "callers.hpp"
#include "dispatcher.hpp"
#include "router.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::size_t kResultsShown = 10;

// An unset function gives an empty array rather than a call on an empty std::function.
json array_or_empty(const std::function<json()>& list) {
  json records = list ? list() : json::array();
  return records.is_array() ? records : json::array();
}

// The answer of a GET to a control route, when it is a JSON array.
json control_list(const Router& control, const std::string& path) {
  // Built as a loopback GET so that the control router treats it like a local control call.
  Request request;
  request.method = "GET";
  request.target = path;
  request.path = path;
  request.from_loopback = true;
  const auto answer = control.route(request);
  // No matching route, or any status but 200, gives an empty list. Parsing is done without
  // exceptions, so a malformed body becomes a discarded value, which is not an array.
  if (!answer || answer->status != 200) return json::array();
  json records = json::parse(answer->body, nullptr, false);
  return records.is_array() ? records : json::array();
}

}  // namespace

DesktopRecordSource control_api_records(Dispatcher& dispatcher) {
  const Router& control = dispatcher.control_routes();
  // The lambdas hold a reference to the router and ask it again on every call, so new records show
  // up at once.
  return {
      .heartbeats = [&control] { return control_list(control, "/__standin/desktop/heartbeats"); },
      .results = [&control] { return control_list(control, "/__standin/desktop/results"); },
  };
}

void add_demo_support_routes(Router& routes, DesktopRecordSource source, const TokenBook& tokens) {
  // Held as a shared const object so that every copy of the route lambda uses the same source.
  auto shared = std::make_shared<const DesktopRecordSource>(std::move(source));
  routes.add("GET", "/api/demo/support", [shared, &tokens](const Request& request) {
    auto caller = identify(request, tokens);
    if (!caller) return caller.error();
    const json heartbeats = array_or_empty(shared->heartbeats);
    const json results = array_or_empty(shared->results);
    json latest = json::array();
    // Takes up to the last 10 results, newest first. For example, with 25 results it pushes
    // results[24] down to results[15].
    const std::size_t shown = std::min(results.size(), kResultsShown);
    for (std::size_t i = 0; i < shown; ++i) latest.push_back(results[results.size() - 1 - i]);
    return json_answer(200, {{"heartbeat", heartbeats.empty() ? json() : heartbeats.back()},
                             {"heartbeats", heartbeats.size()},
                             {"results", std::move(latest)},
                             {"result_count", results.size()}});
  });
}

}  // namespace orvik::standin
