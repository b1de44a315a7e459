#include "demo_routes.hpp"

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "router.hpp"

namespace orvik::standin {

void add_demo_routes(Router& routes) {
  routes.add("GET", "/api/status", [](const Request&) {
    return json_answer(200, {{"signer", {{"connected", false}}}});
  });
}

}  // namespace orvik::standin
