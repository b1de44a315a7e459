/*
 * Registers the sign-in part of the control API on the dispatcher's control router. Each route is
 * a lambda that holds DesktopOauth, TokenBook or SignInPolicy by reference and turns a query or
 * JSON body into one call on it. A body that fails parse_json_body is answered with that
 * function's own error. Members of the wrong shape give a 400 with an error code.
 */
#include "sign_in_control_routes.hpp"

#include <nlohmann/json.hpp>

#include "backend/token_forms.hpp"
#include "answers.hpp"
#include "desktop_oauth.hpp"
#include "dispatcher.hpp"
#include "sign_in_codec.hpp"
#include "sign_in_policy.hpp"
#include "token_book.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// This is 366 days in seconds, 31622400, the bound quoted in the tokens/expire error.
constexpr std::int64_t kLongestShortening = 366LL * 24 * 60 * 60;

Answer ok() { return json_answer(200, {{"ok", true}}); }

// A denial needs a well-formed query with a standin_deny=1 pair. standin_deny=true, or a malformed
// escape anywhere in the query, counts as consent.
bool denied_in(std::string_view query) {
  const auto params = parse_form_query(query);
  if (!params) return false;
  return std::ranges::any_of(
      *params, [](const auto& p) { return p.first == "standin_deny" && p.second == "1"; });
}

Answer authorize_by_post(DesktopOauth& oauth, const Request& request) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // A body that is not an object gives nulls here, so it fails the string check below; a missing
  // "deny" defaults to false.
  const json address = body->is_object() ? body->value("authorize_url", json()) : json();
  const json deny = body->is_object() ? body->value("deny", json(false)) : json();
  if (!address.is_string() || !deny.is_boolean()) {
    return error_answer(400, "Give {\"authorize_url\", \"deny\"?}.", "invalid_request");
  }
  const auto& text = address.get_ref<const std::string&>();
  // Only an address that begins with one of the two known provider prefixes passes.
  if (!text.starts_with(backend::kGoogleAuthorizePrefix) &&
      !text.starts_with(backend::kYandexAuthorizePrefix)) {
    return error_answer(400, "Not an authorisation address of a known provider.",
                        "invalid_authorize_url");
  }
  // Passes only what follows the first '?'. If there is no '?', npos + 1 wraps to 0 and the whole
  // address is passed.
  auto redirect = oauth.authorize(text.substr(text.find('?') + 1), deny.get<bool>());
  if (!redirect) return redirect.error();
  return json_answer(200, {{"redirect", *redirect}});
}

}  // namespace

void add_sign_in_control_routes(Dispatcher& dispatcher, DesktopOauth& oauth, TokenBook& tokens,
                                SignInPolicy& policy) {
  Router& routes = dispatcher.control_routes();
  routes.add("GET", "/__standin/oauth/authorize", [&oauth](const Request& request) {
    // The query is everything after the first '?', or empty when there is none. It reaches
    // authorize whole, standin_deny included.
    const auto mark = request.target.find('?');
    const std::string_view query = mark == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.target).substr(mark + 1);
    auto redirect = oauth.authorize(query, denied_in(query));
    if (!redirect) return redirect.error();
    // The callback address goes into Location and also, with a newline, into the body.
    Answer answer = text_answer(303, "text/plain; charset=utf-8", *redirect + "\n");
    answer.headers.emplace_back("Location", *redirect);
    return answer;
  });
  routes.add("POST", "/__standin/oauth/authorize",
             [&oauth](const Request& request) { return authorize_by_post(oauth, request); });

  routes.add("GET", "/__standin/tokens",
             [&tokens](const Request&) { return json_answer(200, tokens.to_json()); });
  routes.add("POST", "/__standin/tokens/expire", [&tokens](const Request& request) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    const json seconds = body->is_object() ? body->value("in_seconds", json()) : json();
    const json token = body->is_object() ? body->value("token", json()) : json();
    // in_seconds must be an integer from 0 to kLongestShortening; negatives and floats fail
    // is_number_unsigned. A null "token" is treated like a missing one, which expires every token.
    if (!seconds.is_number_unsigned() || seconds.get<std::uint64_t>() > kLongestShortening ||
        !(token.is_null() || token.is_string())) {
      return error_answer(400, "Give {\"token\"?, \"in_seconds\"} with 0 to 31622400 seconds.",
                          "invalid_request");
    }
    const auto changed =
        tokens.expire(token.is_string() ? std::optional(token.get<std::string>()) : std::nullopt,
                      unix_now() + seconds.get<std::int64_t>());
    // expire returns nullopt for a token it does not know, and that is answered with 404.
    if (!changed) return error_answer(404, "No such token.", "token_unknown");
    return json_answer(200, {{"ok", true}, {"changed", *changed}});
  });

  routes.add("GET", "/__standin/sign-in/rules",
             [&policy](const Request&) { return json_answer(200, policy.rules_json()); });
  routes.add("POST", "/__standin/sign-in/rules", [&policy](const Request& request) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    // On error change_rules leaves the rules as they were, and its message becomes the 400 text.
    // On success the whole resulting rule set is echoed.
    if (auto changed = policy.change_rules(*body); !changed) {
      return error_answer(400, changed.error(), "invalid_rules");
    }
    return json_answer(200, policy.rules_json());
  });
  routes.add("DELETE", "/__standin/sign-in/rules", [&policy](const Request&) {
    // Goes back to the SignInRules defaults and echoes them.
    policy.reset_rules();
    return json_answer(200, policy.rules_json());
  });

  routes.add("POST", "/__standin/sign-in/refusals", [&policy](const Request& request) {
    auto body = parse_json_body(request);
    if (!body) return body.error();
    if (auto added = policy.add_refusal(*body); !added) {
      return error_answer(400, added.error(), "invalid_refusal");
    }
    return ok();
  });
  routes.add("DELETE", "/__standin/sign-in/refusals", [&policy](const Request&) {
    policy.clear_refusals();
    return ok();
  });

  routes.add("GET", "/__standin/sign-in/counts",
             [&policy](const Request&) { return json_answer(200, policy.counts_json()); });
  routes.add("DELETE", "/__standin/sign-in/counts", [&policy](const Request&) {
    // Zeroes the counters only; rules and refusals are left as they are.
    policy.reset_counts();
    return ok();
  });
}

}  // namespace orvik::standin
