/*
 * Routes each request under the scanner prefix to one ScannerRuntime call and turns its
 * std::expected result into JSON. serve_scanner checks a POST body, then gets the runtime from
 * services.scanner, then finds the command by path suffix and method in a fixed table. answer maps
 * a ScannerError's kind to a status through status_of. end_scanning_session uses existing()
 * instead of get(), so it only stops a runtime that is already there.
 */
#include "gate/scanner_routes.hpp"

#include <array>
#include <expected>
#include <functional>

#include "gate/gate.hpp"
#include "gate/local_routes.hpp"
#include "gate/responses.hpp"
#include "scanner/runtime.hpp"

namespace orvik::gate {
namespace {

using nlohmann::json;
using scanner::ScannerError;
using scanner::ScannerRuntime;

using Command = std::function<std::expected<json, ScannerError>(ScannerRuntime&, const json&)>;

// A row matches only when both the path suffix and the method are equal, so "state" sent by POST
// answers 404.
struct ScannerCommand {
  std::string_view name;
  std::string_view method;
  Command run;
};

// Built once, on the first call, as a function-local static.
const std::array<ScannerCommand, 7>& scanner_commands() {
  static const std::array<ScannerCommand, 7> commands{{
      {"start", "POST", [](ScannerRuntime& runtime, const json& body) { return runtime.start(body); }},
      {"stop", "POST", [](ScannerRuntime& runtime, const json&) { return runtime.stop_scanning(); }},
      {"read", "POST", [](ScannerRuntime& runtime, const json& body) { return runtime.read(body); }},
      {"reprint", "POST",
       [](ScannerRuntime& runtime, const json& body) { return runtime.reprint(body); }},
      {"settings", "POST",
       [](ScannerRuntime& runtime, const json& body) { return runtime.change_settings(body); }},
      {"state", "GET", [](ScannerRuntime& runtime, const json&) { return runtime.state(); }},
      {"devices", "GET",
       [](ScannerRuntime& runtime, const json&) -> std::expected<json, ScannerError> {
         return runtime.devices();
       }},
  }};
  return commands;
}

std::uint16_t status_of(ScannerError::Kind kind) {
  switch (kind) {
    case ScannerError::Kind::kRequest:
      return 400;
    case ScannerError::Kind::kCapacity:
      return 429;
    case ScannerError::Kind::kUnknownCommand:
      return 404;
    // kUnavailable, and any kind without a case, answers 503.
    case ScannerError::Kind::kUnavailable:
      break;
  }
  return 503;
}

GateResponse answer(const std::expected<json, ScannerError>& outcome) {
  if (!outcome) return json_error(status_of(outcome.error().kind), outcome.error().message);
  return json_response(200, *outcome);
}

}  // namespace

void serve_scanner(GateServices& services, const GateRequest& request, std::string_view method,
                   std::string_view path, RequestChannel& channel) {
  // A GET carries no body, so its command gets an empty object.
  json body = json::object();
  if (method == "POST") {
    // The body is checked before the runtime is fetched or the command is looked up, so a
    // malformed POST answers 400 even for an unknown command.
    auto read = read_json_body(request, channel, kScannerBodyLimit);
    if (!read || !read->is_object()) {
      channel.respond(json_error(400, kBadScannerRequest));
      return;
    }
    body = std::move(*read);
  }
  auto runtime = services.scanner.get();
  if (!runtime) {
    channel.respond(answer(std::unexpected(runtime.error())));
    return;
  }
  // For "/local/scanner/read" this leaves "read".
  const std::string_view name = path.substr(kScannerPrefix.size());
  for (const ScannerCommand& command : scanner_commands()) {
    if (command.name == name && command.method == method) {
      channel.respond(answer(command.run(**runtime, body)));
      return;
    }
  }
  // get() has already run by this point, so even an unknown command reaches the runtime service.
  channel.respond(json_error(404, kUnknownScannerCommand));
}

void end_scanning_session(GateServices& services) {
  // The stop's result is discarded.
  if (const auto runtime = services.scanner.existing()) (void)runtime->stop_scanning();
}

}  // namespace orvik::gate
