/*
 * Answers every request in a fixed order. Paths under kControlPrefix are served only to loopback
 * peers and are never logged. Other requests are logged, then a scripted answer is used if one is
 * queued, then credential headers are checked for /api/ paths, then the built-in routes run.
 * Unmatched GETs outside /api/ go to the pages handler.
 */
#include "dispatcher.hpp"

#include "answers.hpp"
#include "sign_in_codec.hpp"

namespace orvik::standin {

Answer Dispatcher::handle(const Request& request) {
  if (request.path.starts_with(kControlPrefix)) {
    if (!request.from_loopback) {
      return error_answer(403, "Управление доступно только с этого компьютера.", "forbidden");
    }
    if (auto answer = control_routes_.route(request)) return *answer;
    return error_answer(404, "Адрес не найден.", "not_found");
  }
  // Logging comes after the control branch, so control requests never reach the log while scripted
  // ones do.
  log_.record(request);
  if (auto answer = scripts_.take(request.method, request.path)) {
    for (const auto& observer : scripted_observers_) observer(request, *answer);
    return *answer;
  }
  const bool api = request.path.starts_with("/api/");
  if (api) {
    // This runs after scripts, so a scripted answer is returned even when the credential headers
    // are bad.
    if (auto refusal = check_credential_headers(request)) return *refusal;
  }
  if (auto answer = routes_.route(request)) return *answer;
  if (api) return error_answer(404, "Адрес не найден.", "not_found");
  if (request.method == "GET" && pages_) return pages_(request);
  return text_answer(404, "text/plain; charset=utf-8", "Страница не найдена.\n");
}

std::optional<Answer> check_credential_headers(const Request& request) {
  const auto machines = count_headers(request.headers, "X-Machine");
  if (machines > 0) {
    const std::string& machine = *find_header(request.headers, "X-Machine");
    if (machines > 1 || !is_machine_id(machine)) {
      return error_answer(400, "Неверный идентификатор рабочего места.", "invalid_machine");
    }
  }
  const auto authorizations = count_headers(request.headers, "Authorization");
  if (authorizations > 0) {
    const std::string& value = *find_header(request.headers, "Authorization");
    // A nonempty token with no further space: "Bearer abc" passes; "Bearer ", "Bearer a b" and
    // "bearer abc" are refused.
    const bool bearer =
        value.starts_with("Bearer ") && value.size() > 7 && value.find(' ', 7) == std::string::npos;
    if (authorizations > 1 || !bearer) {
      return error_answer(401, "Неверный ключ доступа.", "invalid_authorization");
    }
  }
  return std::nullopt;
}

}  // namespace orvik::standin
