/*
 * Serves the scanning session status and scan endpoints and their loopback control routes, on top
 * of a ScanningDesk that holds sessions and the record of scans. A status GET and a scan POST each
 * identify the caller from the TokenBook, take the session id out of the path, check that the
 * cabinet is one the caller works for, and only then ask the desk. A scan POST refused before it
 * reaches the desk is recorded through the desk with its refusal status. Scripted answers to scan
 * paths are recorded by a dispatcher watcher instead. query_number parses one decimal query
 * parameter and backs query_cabinet.
 */
#include "scanning_routes.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "account_routes.hpp"
#include "answers.hpp"
#include "callers.hpp"
#include "dispatcher.hpp"
#include "path_segment.hpp"
#include "scanning_desk.hpp"
#include "sign_in_codec.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// Both session routes are registered under this prefix; the id starts right after it and, for
// scans, ends before kScanSuffix.
constexpr std::string_view kSessionsPrefix = "/api/scanning/sessions/";
constexpr std::string_view kScanSuffix = "/scan";

Answer not_found() { return error_answer(404, "Адрес не найден.", "not_found"); }

Answer unknown_session() {
  return error_answer(404, "Сеанс сканирования не найден в этом кабинете.",
                      "scanning_session_not_found");
}

// The session id of a status path (".../sessions/{id}", its escapes decoded), or "" when the path
// is not one.
std::string status_session(std::string_view path) {
  // Everything after the prefix is the candidate id; a further '/' means a deeper path such as
  // ".../{id}/scan", which is not a status path, and a segment that fails to decode also gives "",
  // answered as not found.
  const std::string_view id = path.substr(kSessionsPrefix.size());
  if (id.find('/') != std::string_view::npos) return {};
  return decode_path_segment(id).value_or(std::string());
}

// The session id of a scan path (".../sessions/{id}/scan"), or "" when the path is not one.
std::string scan_session(std::string_view path) {
  if (!path.starts_with(kSessionsPrefix) || !path.ends_with(kScanSuffix)) return {};
  const std::string_view rest = path.substr(kSessionsPrefix.size());
  // At least one character must stand between prefix and suffix: "/api/scanning/sessions/scan"
  // leaves rest "scan" (4 characters, not more than 5) and gives "", before the subtraction below.
  if (rest.size() <= kScanSuffix.size()) return {};
  const std::string_view id = rest.substr(0, rest.size() - kScanSuffix.size());
  // An id holding '/', such as "a/b" in ".../sessions/a/b/scan", gives "".
  return id.find('/') == std::string_view::npos ? std::string(id) : std::string();
}

Answer foreign_cabinet() { return error_answer(404, "Кабинет не найден.", "cabinet_not_found"); }

// Who posted a request, as the scans are listed with it; null when the caller is not known.
json credential_of_request(const Request& request, const TokenBook& tokens) {
  // The credential is null when identify finds no caller.
  auto caller = identify(request, tokens);
  return caller ? credential_of(*caller) : json();
}

// A scan as recorded before its answer is known: the members the body carries in the right type.
ScanRecord record_of(const Request& request, std::string session_id) {
  // Parsed without exceptions, so a body that is not JSON becomes a discarded value that is not an
  // object, and every member below comes out null.
  const json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  // Keeps a member only when it has the expected type, an integer for cabinet_id and a string
  // otherwise; {"code": 5} records code as null.
  const auto member = [&body](const char* name, bool integer) {
    if (!body.is_object() || !body.contains(name)) return json();
    const json& value = body[name];
    return (integer ? value.is_number_integer() : value.is_string()) ? value : json();
  };
  // The answer stays null here; each caller fills it in with the status or outcome it knows.
  return ScanRecord{.session_id = std::move(session_id),
                    .cabinet_id = member("cabinet_id", true),
                    .code = member("code", false),
                    .reading_id = member("reading_id", false),
                    .answer = json()};
}

// The member of a scan body that is missing, of the wrong type or unexpected, or "" when the body
// is well formed.
std::string bad_scan_member(const json& body) {
  if (!body.is_object()) return "тело";
  // Unknown members are reported before missing ones: {"x": 1} names "x", not "cabinet_id".
  for (const auto& [name, value] : body.items()) {
    if (name != "cabinet_id" && name != "code" && name != "reading_id") return name;
  }
  // Unsigned integers above the int64 maximum, such as 9223372036854775808, are refused here, so
  // handle_scan's get<std::int64_t> never reads a value it would wrap; negative integers pass.
  if (!body.contains("cabinet_id") || !body["cabinet_id"].is_number_integer() ||
      (body["cabinet_id"].is_number_unsigned() &&
       body["cabinet_id"].get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return "cabinet_id";
  }
  // An empty string counts as missing for code and for reading_id.
  if (!body.contains("code") || !body["code"].is_string() ||
      body["code"].get_ref<const std::string&>().empty()) {
    return "code";
  }
  if (!body.contains("reading_id") || !body["reading_id"].is_string() ||
      body["reading_id"].get_ref<const std::string&>().empty()) {
    return "reading_id";
  }
  return {};
}

// The caller is checked before the path, so an unauthorised request gets identify's refusal even
// on a path that is not a status path.
Answer handle_status(const ScanningDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  const std::string id = status_session(request.path);
  if (id.empty()) return not_found();
  // query_cabinet folds "no cabinet_id", a malformed query and a non-number into one nullopt, all
  // answered 400.
  const auto cabinet = query_cabinet(request);
  if (!cabinet) {
    return error_answer(400, "Укажите один кабинет числом в cabinet_id.", "cabinet_id_invalid");
  }
  // A cabinet the caller does not work for is answered 404, like a cabinet that does not exist.
  if (!works_for(*caller, *cabinet)) return foreign_cabinet();
  auto status = desk.status(id, *cabinet);
  if (!status) return unknown_session();
  return json_answer(200, *status);
}

Answer handle_scan(ScanningDesk& desk, const TokenBook& tokens, const Request& request) {
  // A path that is not a scan path is answered 404 and is not recorded.
  std::string id = scan_session(request.path);
  if (id.empty()) return not_found();
  json credential;
  // Records the refused scan with whatever the body carries and the refusal's status. It captures
  // credential by reference, so a refusal before the caller is known records null, and later
  // refusals record the caller.
  const auto refuse = [&](Answer answer) {
    ScanRecord record = record_of(request, id);
    record.answer = answer.status;
    record.credential = credential;
    desk.record(std::move(record));
    return answer;
  };
  auto caller = identify(request, tokens);
  if (!caller) return refuse(caller.error());
  credential = credential_of(*caller);
  auto body = parse_json_body(request);
  if (!body) return refuse(body.error());
  if (const std::string bad = bad_scan_member(*body); !bad.empty()) {
    return refuse(error_answer(400, "Неверный скан: поле «" + bad + "».", "invalid_scan"));
  }
  // bad_scan_member has already ruled out values outside the int64 range, so this read keeps the
  // number as sent.
  const auto cabinet = (*body)["cabinet_id"].get<std::int64_t>();
  if (!works_for(*caller, cabinet)) return refuse(foreign_cabinet());
  // The credential moves into the desk here, and refuse is not called after this point; a nullopt
  // from the desk (session unknown in that cabinet) is answered 404 without passing through
  // refuse.
  auto answer = desk.scan(id, cabinet, (*body)["code"].get<std::string>(),
                          (*body)["reading_id"].get<std::string>(), std::move(credential));
  if (!answer) return unknown_session();
  return *answer;
}

}  // namespace

// The outer optional tells whether the query is well formed, the inner one whether `name` appears;
// a target with no '?' counts as a well-formed, empty query.
template <class Number>
std::optional<std::optional<Number>> query_number(const Request& request, std::string_view name) {
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return std::optional<Number>();
  const auto query = parse_form_query(std::string_view(request.target).substr(mark + 1));
  if (!query) return std::nullopt;
  std::optional<Number> found;
  for (const auto& [key, value] : *query) {
    if (key != name) continue;
    Number number = 0;
    // from_chars takes no '+', no spaces and no trailing text, and reports out-of-range values, so
    // "cabinet_id=12x", "cabinet_id=+5" and 2^63 for int64 all give nullopt, as does a second
    // occurrence of the name even with the same value.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (found || value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return std::nullopt;
    }
    found = number;
  }
  return found;
}

// The template is defined only in this file, so other files can link against only these two
// instantiations.
template std::optional<std::optional<std::int64_t>> query_number(const Request&, std::string_view);
template std::optional<std::optional<std::size_t>> query_number(const Request&, std::string_view);

std::optional<std::int64_t> query_cabinet(const Request& request) {
  // value_or folds a malformed query into the same nullopt as an absent or non-numeric one, so
  // callers cannot tell these cases apart.
  return query_number<std::int64_t>(request, "cabinet_id").value_or(std::nullopt);
}

void add_scanning_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens) {
  // Every GET under the prefix comes here; handle_status itself refuses paths with a further
  // segment.
  routes.add_prefix("GET", std::string(kSessionsPrefix), [&desk, &tokens](const Request& request) {
    return handle_status(desk, tokens, request);
  });
  // Every POST under the prefix comes here; handle_scan refuses any path that does not end in
  // /scan.
  routes.add_prefix("POST", std::string(kSessionsPrefix),
                    [&desk, &tokens](const Request& request) {
                      return handle_scan(desk, tokens, request);
                    });
}

void add_scanning_control_routes(Dispatcher& dispatcher, ScanningDesk& desk,
                                 const TokenBook& tokens) {
  // The watcher gets a request with its scripted answer. Only POSTs to a scan path are recorded,
  // with "dropped" in place of a status when the answer drops the connection, and with the
  // credential looked up again from the request.
  dispatcher.watch_scripted([&desk, &tokens](const Request& request, const Answer& answer) {
    if (request.method != "POST") return;
    std::string id = scan_session(request.path);
    if (id.empty()) return;
    ScanRecord record = record_of(request, std::move(id));
    record.answer = answer.drop ? json("dropped") : json(answer.status);
    record.credential = credential_of_request(request, tokens);
    desk.record(std::move(record));
  });
  Router& routes = dispatcher.control_routes();
  // Creates or replaces a session from the control body; a body parse_scanning_session rejects is
  // answered 400 with its message.
  routes.add("POST", "/__standin/scanning/sessions", [&desk](const Request& request) {
    auto body = parse_control_json(request);
    if (!body) return body.error();
    auto setup = parse_scanning_session(*body);
    if (!setup) return error_answer(400, setup.error(), "invalid_scanning_session");
    return json_answer(200, desk.set_session(std::move(*setup)));
  });
  routes.add("GET", "/__standin/scanning/scans",
             [&desk](const Request&) { return json_answer(200, desk.scans_json()); });
  // Forgets only the recorded scans; the sessions stay, whereas the route below resets the whole
  // desk.
  routes.add("DELETE", "/__standin/scanning/scans", [&desk](const Request&) {
    desk.clear_scans();
    return json_answer(200, {{"ok", true}});
  });
  routes.add("DELETE", "/__standin/scanning", [&desk](const Request&) {
    desk.reset();
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
