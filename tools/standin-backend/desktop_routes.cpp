/*
 * Registers the workstation diagnostics exchanges and their control API on a Dispatcher, all
 * served by one DesktopDesk. Each exchange handler first refuses a request without an X-Machine
 * header. It then parses the JSON body and checks it member by member, answering 400 with the
 * first offending member's name, and hands the desk only bodies that pass. Control routes parse
 * their bodies with parse_control_json and read the desk's recorded heartbeats, results and state,
 * change its hold time, or reset it. Every lambda captures the desk by reference, so the desk must
 * outlive the routers.
 */
#include "desktop_routes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "desktop_desk.hpp"
#include "dispatcher.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// False both when the member is absent and when it is not a string, so callers treat a missing
// member and a wrong type alike.
bool is_text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string();
}

bool is_flag(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_boolean();
}

// Exactly 32 lower-case hexadecimal digits: an upper-case digit, or 31 or 33 characters, fails.
bool is_job_id(const json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The member of a heartbeat that is missing, extra or of the wrong type, or "" when it is well
// formed.
std::string bad_heartbeat_member(const json& heartbeat) {
  // A non-object body has no member to name, so a fixed word is reported instead.
  if (!heartbeat.is_object()) return "тело";
  // Unknown names are checked before required ones, so a body with both an extra and a missing
  // member reports the extra one.
  for (const auto& [name, value] : heartbeat.items()) {
    static constexpr std::array<std::string_view, 5> kMembers = {
        "version", "browser_ready", "e2e_enabled", "certificates", "diagnostic_kinds"};
    if (std::ranges::find(kMembers, name) == kMembers.end()) return name;
  }
  if (!is_text(heartbeat, "version")) return "version";
  if (!is_flag(heartbeat, "browser_ready")) return "browser_ready";
  if (!is_flag(heartbeat, "e2e_enabled")) return "e2e_enabled";
  // contains() comes before operator[] because operator[] on a const json with an absent key is
  // not allowed by nlohmann::json.
  if (!heartbeat.contains("certificates") || !heartbeat["certificates"].is_array()) {
    return "certificates";
  }
  for (const json& certificate : heartbeat["certificates"]) {
    // Exactly five members, all five required below as strings, so no certificate can carry an
    // extra member.
    if (!certificate.is_object() || certificate.size() != 5) return "certificates[]";
    for (const char* name : {"thumbprint", "organization", "inn", "valid_to", "subject"}) {
      if (!is_text(certificate, name)) return std::string("certificates[].") + name;
    }
  }
  if (!heartbeat.contains("diagnostic_kinds") || !heartbeat["diagnostic_kinds"].is_array()) {
    return "diagnostic_kinds";
  }
  // An empty array passes; one non-string element reports the whole array, not its index.
  for (const json& kind : heartbeat["diagnostic_kinds"]) {
    if (!kind.is_string()) return "diagnostic_kinds";
  }
  return {};
}

// The same for a result: "id", and "checks" of {"name", "status", "detail"}; other members are
// the diagnostic's own.
std::string bad_result_member(const json& result) {
  if (!result.is_object()) return "тело";
  if (!result.contains("id") || !is_job_id(result["id"])) return "id";
  if (!result.contains("checks") || !result["checks"].is_array()) return "checks";
  for (const json& check : result["checks"]) {
    // Only the object shape and the name and detail strings are required here; members beyond
    // name, status and detail are not refused.
    if (!check.is_object() || !is_text(check, "name") || !is_text(check, "detail")) {
      return "checks[]";
    }
    // A missing status becomes null, which matches none of the three words, so it is reported as
    // checks[].status rather than checks[].
    const json& status = check.contains("status") ? check["status"] : json();
    if (status != "passed" && status != "failed" && status != "blocked") {
      return "checks[].status";
    }
  }
  return {};
}

// Every diagnostics exchange names its workstation.
std::optional<Answer> refuse_unnamed(const Request& request) {
  // Only presence is checked here; for /api/ paths Dispatcher::handle has already refused a
  // malformed or repeated X-Machine before any route runs.
  if (find_header(request.headers, "X-Machine") == nullptr) {
    return error_answer(400, "Не указано рабочее место.", "machine_missing");
  }
  return std::nullopt;
}

// The header refusal comes before body parsing, so a request lacking X-Machine gets
// machine_missing even when its body is also bad.
Answer handle_heartbeat(DesktopDesk& desk, const Request& request) {
  if (auto refusal = refuse_unnamed(request)) return *refusal;
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (const std::string bad = bad_heartbeat_member(*body); !bad.empty()) {
    return error_answer(400, "Неверный сигнал рабочего места: поле «" + bad + "».",
                        "invalid_heartbeat");
  }
  // Only a body that passed every check reaches the desk; a refused heartbeat leaves no record.
  desk.record_heartbeat(std::move(*body));
  return json_answer(200, {{"ok", true}});
}

Answer handle_next_job(DesktopDesk& desk, const Request& request) {
  if (auto refusal = refuse_unnamed(request)) return *refusal;
  // The desk supplies the answer as ready JSON text, sent unparsed; it also receives
  // request.client_left.
  return text_answer(200, "application/json; charset=utf-8", desk.next_job(request.client_left));
}

Answer handle_result(DesktopDesk& desk, const Request& request) {
  if (auto refusal = refuse_unnamed(request)) return *refusal;
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (const std::string bad = bad_result_member(*body); !bad.empty()) {
    return error_answer(400, "Неверный результат диагностики: поле «" + bad + "».",
                        "invalid_diagnostic_result");
  }
  desk.record_result(std::move(*body));
  return json_answer(200, {{"ok", true}});
}

Answer change_mode(DesktopDesk& desk, const Request& request) {
  auto body = parse_control_json(request);
  if (!body) return body.error();
  // json::value() throws on a non-object, hence the guard; a missing hold_ms and a non-object body
  // both end as null and fail the next check.
  const json hold = body->is_object() ? body->value("hold_ms", json()) : json();
  // Must be an integer from 1 to kDesktopHold's count: 0, -5 and 1.5 are refused.
  if (!hold.is_number_integer() || hold.get<std::int64_t>() < 1 ||
      hold.get<std::int64_t>() > kDesktopHold.count()) {
    return error_answer(400, "Give {\"hold_ms\": 1 to 30000}.", "invalid_mode");
  }
  desk.set_hold(std::chrono::milliseconds(hold.get<std::int64_t>()));
  // The answer is the desk's whole state after the change, not only the new hold.
  return json_answer(200, desk.state_json());
}

}  // namespace

// Exchanges go on the main router, so Dispatcher::handle logs them, lets scripts answer them and
// checks credential headers first; control routes go on the loopback-only, unlogged control
// router.
void add_desktop_routes(Dispatcher& dispatcher, DesktopDesk& desk) {
  Router& routes = dispatcher.routes();
  routes.add("POST", "/api/desktop/heartbeat",
             [&desk](const Request& request) { return handle_heartbeat(desk, request); });
  routes.add("GET", "/api/desktop/jobs/next",
             [&desk](const Request& request) { return handle_next_job(desk, request); });
  routes.add("POST", "/api/desktop/jobs/result",
             [&desk](const Request& request) { return handle_result(desk, request); });

  Router& control = dispatcher.control_routes();
  // The body is parsed only to refuse invalid JSON; the raw request.body text is queued, so a
  // later poll returns it exactly as sent.
  control.add("POST", "/__standin/desktop/jobs", [&desk](const Request& request) {
    auto job = parse_control_json(request);
    if (!job) return job.error();
    return json_answer(200, {{"queued", desk.queue(request.body)}});
  });
  control.add("GET", "/__standin/desktop/heartbeats",
              [&desk](const Request&) { return json_answer(200, desk.heartbeats_json()); });
  control.add("GET", "/__standin/desktop/results",
              [&desk](const Request&) { return json_answer(200, desk.results_json()); });
  control.add("POST", "/__standin/desktop/mode",
              [&desk](const Request& request) { return change_mode(desk, request); });
  control.add("GET", "/__standin/desktop/state",
              [&desk](const Request&) { return json_answer(200, desk.state_json()); });
  control.add("DELETE", "/__standin/desktop", [&desk](const Request&) {
    desk.reset();
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
