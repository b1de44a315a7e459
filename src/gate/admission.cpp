// Admission of every request that reaches the gate, in a fixed order: trace, entry, sign-in
// callback, cookie, local routes, method, origin, target form, then the backend proxy.

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "gate/gate.hpp"
#include "gate/local_routes.hpp"
#include "gate/proxy.hpp"
#include "gate/responses.hpp"
#include "gate/sign_in_routes.hpp"
#include "trace/trace.hpp"

namespace orvik::gate {
namespace {

// Both paths are compared exactly against the target's path with the query removed; the entry URL
// carries its ticket in the k parameter.
constexpr std::string_view kEnterPath = "/__orvik/enter";
constexpr std::string_view kSignInCallbackPath = "/local/oauth/done";

// Any Sec-Fetch-Site value equal to "cross-site", ignoring ASCII case, marks the request; a
// request without the header is not cross-site.
bool is_cross_site(const GateRequest& request) {
  return std::ranges::any_of(request.headers_named("Sec-Fetch-Site"), [](std::string_view value) {
    return equals_ignoring_ascii_case(value, "cross-site");
  });
}

// Only a GET addressed to the gate's host and not cross-site may enter. A live ticket sets the
// cookie and redirects home. Without one, a request that already carries the cookie is redirected
// without a new cookie, for example on reloading a used entry URL; otherwise the locked page is
// served.
GateResponse enter(Gate& gate, const GateRequest& request, std::string_view method) {
  if (method != "GET" || !gate.is_addressed_to_gate(request) || is_cross_site(request)) {
    return text_response(403, "Forbidden");
  }
  const std::string ticket = request.query_value("k");
  // An empty k never reaches the ticket list.
  if (!ticket.empty() && gate.take_ticket(ticket)) return redirect_home(gate.cookie_header());
  if (gate.has_gate_cookie(request)) return redirect_home();
  return locked_response(request);
}

bool is_served_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "DELETE" ||
         method == "OPTIONS";
}

bool passes_origin_checks(const Gate& gate, const GateRequest& request) {
  return gate.is_addressed_to_gate(request) && gate.comes_from_gate_origin(request) &&
         !is_cross_site(request);
}

bool is_well_formed_target(std::string_view target) {
  return target.starts_with('/') && !target.starts_with("//") &&
         target.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

void handle_request(Gate& gate, GateServices& services, const GateRequest& request,
                    RequestChannel& channel) {
  // ASCII upper-casing means "get" is treated as GET by every check below and in the trace.
  const std::string method = [&] {
    std::string upper(request.method);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }();
  // The query is cut off so that "/__orvik/enter?k=..." matches the entry path; the target check
  // further down still sees the full target.
  const std::string_view path =
      std::string_view(request.target).substr(0, request.target.find('?'));
  trace("gate {} {}", method, path);

  if (path == kEnterPath) {
    channel.respond(enter(gate, request, method));
    return;
  }
  if (path == kSignInCallbackPath) {
    // The system browser, not the window, opens the callback, so no cookie is asked for.
    if (method != "GET" || !gate.is_addressed_to_gate(request)) {
      channel.respond(text_response(403, "Forbidden"));
      return;
    }
    channel.respond(finish_sign_in_page(gate, services, request));
    return;
  }
  // Every route below requires the cookie; the entry and the sign-in callback above are the only
  // ones reachable without it.
  if (!gate.has_gate_cookie(request)) {
    channel.respond(locked_response(request));
    return;
  }
  // GET and POST on local routes are served before the method, origin and target checks. Other
  // methods on "/local/" fall through to those checks and then to the proxy.
  if (path.size() >= 7 && path.starts_with("/local/") && (method == "GET" || method == "POST")) {
    serve_local(gate, services, request, method, path, channel);
    return;
  }
  if (!is_served_method(method)) {
    channel.respond(text_response(501, "Unsupported method"));
    return;
  }
  // The Host must name the gate, every Origin header must be the gate's origin (none at all
  // passes), and the request must not be cross-site.
  if (!passes_origin_checks(gate, request)) {
    channel.respond(text_response(403, "Cross-origin requests are forbidden"));
    return;
  }
  // The raw target must start with exactly one slash and contain no CR or LF; "//host/x", for
  // example, gets 400.
  if (!is_well_formed_target(request.target)) {
    channel.respond(text_response(400, "Bad request"));
    return;
  }
  forward_to_backend(gate, services, request, method, channel);
}

}  // namespace orvik::gate
