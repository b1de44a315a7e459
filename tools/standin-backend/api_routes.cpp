/*
 * Registers two fixed answers: a health check returning {"ok": true} and the sign-in provider
 * list.
 */
#include "api_routes.hpp"

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "router.hpp"

namespace orvik::standin {

void add_api_routes(Router& routes) {
  routes.add("GET", "/api/health", [](const Request&) { return json_answer(200, {{"ok", true}}); });
  routes.add("GET", "/api/oauth/providers", [](const Request&) {
    return json_answer(200, {{"providers", {"yandex", "google"}}});
  });
}

}  // namespace orvik::standin
