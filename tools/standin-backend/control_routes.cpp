/*
 * Registers the control API on the dispatcher's control router. Each handler holds a reference to
 * the dispatcher's request log, script book or connection book, so those must outlive the router.
 * POST connections is checked in change_connections before the new idle limit is stored in the
 * ConnectionBook.
 */
#include "control_routes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "dispatcher.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

Answer change_connections(ConnectionBook& connections, const Request& request) {
  auto body = parse_control_json(request);
  if (!body) return body.error();
  // Any body other than an object with exactly this one key is mapped to -1, which is not unsigned
  // and so fails the check below; every malformed body therefore gets the same 400 answer.
  const bool only_limit =
      body->is_object() && body->size() == 1 && body->contains("close_idle_after_ms");
  const json limit = only_limit ? (*body)["close_idle_after_ms"] : json(-1);
  // Null passes as "no limit". Otherwise only an unsigned integer up to the longest limit is
  // accepted: 600000 passes, while 600001, -5 and 1.5 are refused.
  if (!limit.is_null() &&
      (!limit.is_number_unsigned() ||
       limit.get<std::uint64_t>() >
           static_cast<std::uint64_t>(ConnectionBook::kLongestIdleLimit.count()))) {
    return error_answer(400, "Give {\"close_idle_after_ms\": 0 to 600000 or null}.",
                        "invalid_connections");
  }
  // Null and 0 both clear the limit, so connections fall back to the server's own keep-alive time.
  const std::uint64_t ms = limit.is_null() ? 0 : limit.get<std::uint64_t>();
  connections.set_idle_limit(ms == 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms)));
  return json_answer(200, {{"ok", true}});
}

}  // namespace

void add_control_routes(Dispatcher& dispatcher) {
  Router& routes = dispatcher.control_routes();
  RequestLog& log = dispatcher.log();
  ScriptBook& scripts = dispatcher.scripts();
  ConnectionBook& connections = dispatcher.connections();
  routes.add("GET", "/__standin/requests",
             [&log](const Request&) { return json_answer(200, log.to_json()); });
  routes.add("DELETE", "/__standin/requests", [&log](const Request&) {
    log.clear();
    return json_answer(200, {{"ok", true}});
  });
  routes.add("POST", "/__standin/script", [&scripts](const Request& request) {
    auto script = parse_json_body(request);
    if (!script) return script.error();
    // The book's own error text is returned to the caller as a 400 invalid_script answer.
    if (auto added = scripts.add(*script); !added) {
      return error_answer(400, added.error(), "invalid_script");
    }
    return json_answer(200, {{"ok", true}});
  });
  routes.add("DELETE", "/__standin/script", [&scripts](const Request&) {
    scripts.clear();
    return json_answer(200, {{"ok", true}});
  });
  routes.add("GET", "/__standin/connections", [&connections](const Request&) {
    return json_answer(200, {{"accepted", connections.accepted()}});
  });
  routes.add("POST", "/__standin/connections", [&connections](const Request& request) {
    return change_connections(connections, request);
  });
}

}  // namespace orvik::standin
