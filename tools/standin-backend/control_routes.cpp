#include "control_routes.hpp"

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "dispatcher.hpp"

namespace orvik::standin {

void add_control_routes(Dispatcher& dispatcher) {
  Router& routes = dispatcher.control_routes();
  RequestLog& log = dispatcher.log();
  ScriptBook& scripts = dispatcher.scripts();
  routes.add("GET", "/__standin/requests",
             [&log](const Request&) { return json_answer(200, log.to_json()); });
  routes.add("DELETE", "/__standin/requests", [&log](const Request&) {
    log.clear();
    return json_answer(200, {{"ok", true}});
  });
  routes.add("POST", "/__standin/script", [&scripts](const Request& request) {
    auto script = parse_json_body(request);
    if (!script) return script.error();
    if (auto added = scripts.add(*script); !added) {
      return error_answer(400, added.error(), "invalid_script");
    }
    return json_answer(200, {{"ok", true}});
  });
  routes.add("DELETE", "/__standin/script", [&scripts](const Request&) {
    scripts.clear();
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
