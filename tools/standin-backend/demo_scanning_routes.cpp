/*
 * Turns the demo workspace's scanning requests into ScanningDesk calls. A POST to the session path
 * creates a session, a POST under the sessions prefix ending in /boxes closes a box, and a GET
 * ending in /scans reads a session's tally. Each handler identifies the caller through the token
 * book and checks with works_for that the named cabinet is theirs. POSTs read the cabinet from a
 * JSON body and the GET reads it from the query. The optional print queue is copied into the route
 * lambdas and, when non-empty, is written into new sessions' settings and new boxes' extra data.
 */
#include "demo_scanning_routes.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>

#include "account_routes.hpp"
#include "answers.hpp"
#include "callers.hpp"
#include "common/random.hpp"
#include "router.hpp"
#include "scanning_desk.hpp"
#include "scanning_routes.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kSessionPath = "/api/demo/scanning/session";
constexpr std::string_view kSessionsPrefix = "/api/demo/scanning/sessions/";
constexpr std::string_view kScansSuffix = "/scans";
constexpr std::string_view kBoxesSuffix = "/boxes";
// Label settings written into a session only when a print queue is given.
constexpr int kDemoLabelDpi = 203;
constexpr std::string_view kDemoLabelSize = "100x70";

Answer unknown_cabinet() { return error_answer(404, "Кабинет не найден.", "cabinet_not_found"); }

// The cabinet of a {"cabinet_id": integer} body, or nullopt for another body.
std::optional<std::int64_t> body_cabinet(const json& body) {
  // The body must hold exactly one member, "cabinet_id".
  if (!body.is_object() || body.size() != 1 || !body.contains("cabinet_id")) return std::nullopt;
  const json& id = body["cabinet_id"];
  // Only an integer that fits int64 passes. An unsigned value above the int64 maximum, such as
  // 9223372036854775808, is refused rather than wrapped by get<int64_t>.
  if (!id.is_number_integer() ||
      (id.is_number_unsigned() &&
       id.get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::nullopt;
  }
  return id.get<std::int64_t>();
}

// The session id of ".../sessions/{id}{suffix}", or "" when the path is not one.
std::string path_session(std::string_view path, std::string_view suffix) {
  // Example: "/api/demo/scanning/sessions/ab12/scans" with suffix "/scans" leaves rest
  // "ab12/scans" and gives id "ab12".
  if (!path.starts_with(kSessionsPrefix) || !path.ends_with(suffix)) return {};
  const std::string_view rest = path.substr(kSessionsPrefix.size());
  // A rest no longer than the suffix, as in ".../sessions//scans" or ".../sessions/scans", has no
  // room for an id.
  if (rest.size() <= suffix.size()) return {};
  const std::string_view id = rest.substr(0, rest.size() - suffix.size());
  // An id with a slash, as in ".../sessions/a/b/scans", is refused so that deeper paths do not
  // match.
  return id.find('/') == std::string_view::npos ? std::string(id) : std::string();
}

// The cabinet of a {"cabinet_id": integer} body that names one of the caller's cabinets, else the
// refusal: the caller's (401), the body's (400) or the cabinet's (404).
std::expected<std::int64_t, Answer> callers_cabinet(const TokenBook& tokens,
                                                    const Request& request) {
  // The checks run in order: a missing caller (401) is reported before a bad body (400), and a bad
  // body before a foreign cabinet (404).
  auto caller = identify(request, tokens);
  if (!caller) return std::unexpected(caller.error());
  auto body = parse_json_body(request);
  if (!body) return std::unexpected(body.error());
  const auto cabinet = body_cabinet(*body);
  if (!cabinet) {
    return std::unexpected(
        error_answer(400, "Укажите кабинет числом в «cabinet_id».", "cabinet_id_invalid"));
  }
  // A cabinet the caller does not work for answers the same 404 as one that does not exist.
  if (!works_for(*caller, *cabinet)) return std::unexpected(unknown_cabinet());
  return *cabinet;
}

Answer unknown_session() {
  return error_answer(404, "Сеанс сканирования не найден в этом кабинете.",
                      "scanning_session_not_found");
}

Answer handle_new_session(ScanningDesk& desk, const TokenBook& tokens, const std::string& queue,
                          const Request& request) {
  const auto cabinet = callers_cabinet(tokens, request);
  if (!cabinet) return cabinet.error();
  // Every new session gets a fresh random id, starts unpaused and has no boxes.
  ScanningSessionSetup setup{.cabinet_id = *cabinet,
                             .session_id = random_uuid_hex(),
                             .paused = false,
                             .settings = {{"mode", "set_head_first"}},
                             .boxes = json::array()};
  if (!queue.empty()) {
    setup.settings["printer"] = queue;
    setup.settings["label_size"] = kDemoLabelSize;
    setup.settings["dpi"] = kDemoLabelDpi;
  }
  // Built before `setup` is moved into the desk, since its session_id is read here.
  json answer = {{"session_id", setup.session_id}, {"cabinet_id", *cabinet}};
  (void)desk.set_session(std::move(setup));
  return json_answer(200, answer);
}

Answer handle_scans(const ScanningDesk& desk, const TokenBook& tokens, const Request& request) {
  const std::string id = path_session(request.path, kScansSuffix);
  // The path shape is checked before the caller is identified, so any other GET under the prefix
  // answers 404 without needing authorisation.
  if (id.empty()) return error_answer(404, "Адрес не найден.", "not_found");
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  const auto cabinet = query_cabinet(request);
  if (!cabinet) {
    return error_answer(400, "Укажите один кабинет числом в cabinet_id.", "cabinet_id_invalid");
  }
  if (!works_for(*caller, *cabinet)) return unknown_cabinet();
  // The session is looked up by id and cabinet together, so a session of another cabinet reads as
  // unknown.
  const auto tally = desk.tally(id, *cabinet);
  if (!tally) return unknown_session();
  return json_answer(200, {{"session_id", id},
                           {"cabinet_id", *cabinet},
                           {"counted", tally->counted},
                           {"readings", tally->readings}});
}

Answer handle_new_box(ScanningDesk& desk, const TokenBook& tokens, const std::string& queue,
                      const Request& request) {
  const std::string id = path_session(request.path, kBoxesSuffix);
  if (id.empty()) return error_answer(404, "Адрес не найден.", "not_found");
  const auto cabinet = callers_cabinet(tokens, request);
  if (!cabinet) return cabinet.error();
  // With no queue the box gets an empty object as extra data, so no "label_printer" appears in it.
  const json extra = queue.empty() ? json::object() : json{{"label_printer", queue}};
  auto box = desk.add_done_box(id, *cabinet, extra);
  if (!box) return unknown_session();
  return json_answer(200, {{"session_id", id}, {"cabinet_id", *cabinet}, {"box", *box}});
}

}  // namespace

void add_demo_scanning_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens,
                              std::string printer_queue) {
  routes.add("POST", std::string(kSessionPath),
             [&desk, &tokens, printer_queue](const Request& request) {
               return handle_new_session(desk, tokens, printer_queue, request);
             });
  // Every POST under the sessions prefix reaches handle_new_box, which answers 404 itself for
  // paths that do not end in /boxes. The exact session path lacks the "sessions/" prefix, so the
  // two never overlap.
  routes.add_prefix("POST", std::string(kSessionsPrefix),
                    [&desk, &tokens, printer_queue](const Request& request) {
                      return handle_new_box(desk, tokens, printer_queue, request);
                    });
  // Likewise, every GET under the prefix goes to handle_scans, which filters on the /scans suffix.
  routes.add_prefix("GET", std::string(kSessionsPrefix), [&desk, &tokens](const Request& request) {
    return handle_scans(desk, tokens, request);
  });
}

}  // namespace orvik::standin
