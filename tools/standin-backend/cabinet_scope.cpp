/*
 * Guards cabinet-scoped reads: a request that names a cabinet passes only when its cabinet_id is
 * well formed and the caller works for that cabinet.
 */
#include "cabinet_scope.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "account_routes.hpp"
#include "answers.hpp"
#include "callers.hpp"
#include "scanning_routes.hpp"
#include "sign_in_codec.hpp"

namespace orvik::standin {
namespace {

// True when the query names a cabinet at all, well-formed or not.
bool names_cabinet(const Request& request) {
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return false;
  const auto query = parse_form_query(std::string_view(request.target).substr(mark + 1));
  // A query that fails to parse counts as naming a cabinet, so it goes through the checks below
  // instead of being answered.
  return !query || std::ranges::any_of(*query, [](const auto& pair) {
    return pair.first == "cabinet_id";
  });
}

}  // namespace

std::optional<Answer> refuse_foreign_cabinet(const Request& request, const TokenBook& tokens) {
  if (!names_cabinet(request)) return std::nullopt;
  const auto cabinet = query_cabinet(request);
  if (!cabinet) {
    return error_answer(400, "Укажите один кабинет числом в cabinet_id.", "cabinet_id_invalid");
  }
  // The id is checked before the caller, so a malformed cabinet_id gives 400 even without
  // credentials.
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  if (!works_for(*caller, *cabinet)) return error_answer(404, "Кабинет не найден.", "cabinet_not_found");
  return std::nullopt;
}

}  // namespace orvik::standin
