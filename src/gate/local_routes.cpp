/*
 * Serves the "/local/" routes. serve_local first applies an origin check stricter than the
 * proxy's, then sends scanner paths to serve_scanner and looks every other path up in a fixed
 * table built from sign_in_routes. It answers 403, the route's answer or a JSON 404.
 * read_json_body is the helper handlers use to take a bounded JSON body.
 */
#include "gate/local_routes.hpp"

#include "common/text.hpp"
#include "gate/gate.hpp"
#include "gate/responses.hpp"
#include "gate/scanner_routes.hpp"
#include "gate/sign_in_routes.hpp"

namespace orvik::gate {
namespace {

// Only the window's own pages may call the local routes: no other site, not even a same-site one.
bool passes_local_origin_check(const Gate& gate, const GateRequest& request) {
  if (!gate.is_addressed_to_gate(request) || !gate.comes_from_gate_origin(request)) return false;
  // Each Sec-Fetch-Site header must say none or same-origin, with case ignored; a request without
  // the header passes on the two gate checks alone.
  for (const std::string_view site : request.headers_named("Sec-Fetch-Site")) {
    if (!equals_ignoring_ascii_case(site, "none") &&
        !equals_ignoring_ascii_case(site, "same-origin")) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<LocalRoute>& local_routes() {
  // The table is built once, on the first call; later calls share it.
  static const std::vector<LocalRoute> routes = sign_in_routes();
  return routes;
}

void serve_local(Gate& gate, GateServices& services, const GateRequest& request,
                 std::string_view method, std::string_view path, RequestChannel& channel) {
  if (!passes_local_origin_check(gate, request)) {
    channel.respond(text_response(403, "Cross-origin requests are forbidden"));
    return;
  }
  // Scanner paths are checked before the table, so a scanner path is never looked up there.
  if (path.starts_with(kScannerPrefix)) {
    serve_scanner(services, request, method, path, channel);
    return;
  }
  for (const LocalRoute& route : local_routes()) {
    if (route.path == path && route.method == method) {
      channel.respond(route.handler(gate, services, request, channel));
      return;
    }
  }
  channel.respond(json_error(404, "Не найдено."));
}

std::optional<nlohmann::json> read_json_body(const GateRequest& request, RequestChannel& channel,
                                             std::size_t limit) {
  if (request.header("Transfer-Encoding")) return std::nullopt;
  const auto length = request.content_length();
  if (!length || *length == 0 || *length > limit) return std::nullopt;
  const auto body = channel.read_body(*length);
  // A stream that ends early returns fewer bytes than announced and is refused like a failed read.
  if (!body || body->size() != *length) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace orvik::gate
