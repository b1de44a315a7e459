/*
 * Binds the signer's HTTP routes to a SignerDesk. Each workstation route first identifies the
 * caller through the token book, then parses, validates and hands over to the desk; the control
 * routes call the desk directly. A hello is checked member by member before the desk sees it. A
 * wait's session comes from its header, else its query, and the desk's refusals become 422 or 409.
 * The lambdas hold the desk and token book by reference.
 */
#include "signer_routes.hpp"

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "callers.hpp"
#include "dispatcher.hpp"
#include "sign_in_codec.hpp"
#include "signer_desk.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kSessionHeader = "X-Orvik-Signer-Session";

bool is_text(const json& object, const char* name) {
  return object.contains(name) && object[name].is_string();
}

// The member of a hello that is missing or of the wrong type, or "" when it is well formed.
std::string bad_hello_member(const json& hello) {
  // Members are checked in a fixed order and the first failure is named. Each certificate needs
  // all six string members, while an empty certificates array passes.
  if (!hello.is_object()) return "тело";
  if (!hello.contains("certificates") || !hello["certificates"].is_array()) return "certificates";
  for (const json& certificate : hello["certificates"]) {
    for (const char* name : {"thumbprint", "label", "organization", "person", "inn", "subject"}) {
      if (!certificate.is_object() || !is_text(certificate, name)) {
        return std::string("certificates[].") + name;
      }
    }
  }
  if (!is_text(hello, "error")) return "error";
  // "session" must be a string but may be empty, in which case the desk opens a new session.
  if (!is_text(hello, "session")) return "session";
  if (!hello.contains("signing_encodings") || !hello["signing_encodings"].is_array()) {
    return "signing_encodings";
  }
  for (const json& encoding : hello["signing_encodings"]) {
    if (!encoding.is_string()) return "signing_encodings";
  }
  return {};
}

Answer handle_hello(SignerDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (const std::string bad = bad_hello_member(*body); !bad.empty()) {
    return error_answer(400, "Неверное приветствие подписи: поле «" + bad + "».",
                        "invalid_signer_hello");
  }
  // Only a device caller supplies a login thumbprint. For others, "" makes signing_certificate
  // fall back to the first certificate.
  std::string login = caller->kind == CallerKind::kDevice ? caller->grant.thumbprint : "";
  return json_answer(200, {{"session", desk.hello(*body, std::move(login))}});
}

// The session a wait names: its header, else its query's "session"; "" when it names none.
std::expected<std::pair<SignerWaitForm, std::string>, Answer> waiting_session(
    const Request& request) {
  // A header, when present, wins over the query and must appear exactly once.
  if (const auto headers = count_headers(request.headers, kSessionHeader); headers > 0) {
    if (headers > 1) {
      return std::unexpected(
          error_answer(400, "Сеанс подписи указан дважды.", "signer_session_repeated"));
    }
    return std::pair(SignerWaitForm::kHeader, *find_header(request.headers, kSessionHeader));
  }
  // Without '?' the query parses as empty and so names no session.
  const auto mark = request.target.find('?');
  const auto query = parse_form_query(
      mark == std::string::npos ? std::string_view() : std::string_view(request.target).substr(mark + 1));
  if (!query) {
    return std::unexpected(error_answer(400, "Запрос не разобран.", "bad_request"));
  }
  for (const auto& [name, value] : *query) {
    // The first "session" pair counts; later ones are ignored.
    if (name == "session") return std::pair(SignerWaitForm::kQuery, value);
  }
  return std::pair(SignerWaitForm::kQuery, std::string());
}

Answer handle_wait(SignerDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  auto session = waiting_session(request);
  if (!session) return session.error();
  const auto& [form, id] = *session;
  // An empty id is refused with 400 before the desk is asked.
  if (id.empty()) {
    return error_answer(400, "Не указан сеанс подписи.", "signer_session_missing");
  }
  // Passing client_left lets the desk leave a job queued when this request's client has
  // disconnected.
  auto job = desk.wait(form, id, request.client_left);
  if (!job) {
    if (job.error() == SignerWaitRefusal::kHeaderFormRefused) {
      return error_answer(422, "Сеанс подписи передаётся в адресе запроса.",
                          "signer_session_in_query");
    }
    // The only other refusal is an unknown session, such as one evicted or cleared by reset.
    return error_answer(409, "Сеанс подписи не найден: начните новый.", "signer_session_unknown");
  }
  return text_answer(200, "application/json; charset=utf-8", std::move(*job));
}

Answer handle_result(SignerDesk& desk, const TokenBook& tokens, const Request& request) {
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // Any well-formed JSON body is recorded and answered ok; whether it verified shows only through
  // the control results route.
  desk.record_result(std::move(*body));
  return json_answer(200, {{"ok", true}});
}

Answer change_mode(SignerDesk& desk, const Request& request) {
  auto body = parse_control_json(request);
  if (!body) return body.error();
  // A missing member and an explicit null both read as null and leave that setting unchanged.
  const json header_form = body->is_object() ? body->value("header_form", json()) : json();
  const json hold = body->is_object() ? body->value("hold_ms", json()) : json();
  const bool good_form =
      header_form.is_null() || header_form == "accept" || header_form == "refuse422";
  // Only an integer from 1 to 30000 passes, so 1.5, "100" or 0 are refused rather than clamped.
  const bool good_hold = hold.is_null() || (hold.is_number_integer() && hold.get<std::int64_t>() >= 1 &&
                                            hold.get<std::int64_t>() <= kSignerHold.count());
  if (!body->is_object() || !good_form || !good_hold) {
    return error_answer(400,
                        "Give {\"header_form\"?: \"accept\" or \"refuse422\", \"hold_ms\"?: 1 to "
                        "30000}.",
                        "invalid_mode");
  }
  // Both members are validated before either is applied, so a bad request changes nothing.
  if (!header_form.is_null()) desk.refuse_header_form(header_form == "refuse422");
  if (!hold.is_null()) desk.set_hold(std::chrono::milliseconds(hold.get<std::int64_t>()));
  return json_answer(200, desk.state_json());
}

}  // namespace

void add_signer_routes(Router& routes, SignerDesk& desk, const TokenBook& tokens) {
  routes.add("POST", "/api/signer/hello", [&desk, &tokens](const Request& request) {
    return handle_hello(desk, tokens, request);
  });
  routes.add("GET", "/api/signer/wait", [&desk, &tokens](const Request& request) {
    return handle_wait(desk, tokens, request);
  });
  routes.add("POST", "/api/signer/result", [&desk, &tokens](const Request& request) {
    return handle_result(desk, tokens, request);
  });
}

void add_signer_control_routes(Dispatcher& dispatcher, SignerDesk& desk) {
  Router& routes = dispatcher.control_routes();
  routes.add("POST", "/__standin/signer/jobs", [&desk](const Request& request) {
    auto job = parse_control_json(request);
    if (!job) return job.error();
    // The raw body is what the wait answers with, byte for byte; the parsed JSON is kept only for
    // checks.
    return json_answer(200, {{"queued", desk.queue(request.body, std::move(*job))}});
  });
  routes.add("GET", "/__standin/signer/results",
             [&desk](const Request&) { return json_answer(200, desk.results_json()); });
  routes.add("POST", "/__standin/signer/mode",
             [&desk](const Request& request) { return change_mode(desk, request); });
  routes.add("GET", "/__standin/signer/state",
             [&desk](const Request&) { return json_answer(200, desk.state_json()); });
  routes.add("DELETE", "/__standin/signer", [&desk](const Request&) {
    desk.reset();
    return json_answer(200, {{"ok", true}});
  });
}

}  // namespace orvik::standin
