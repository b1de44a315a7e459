/*
 * Registers the demo chat page's JSON endpoints on a Router. Fixed content comes from the demo
 * data functions, the status is built from the signer's connection, preferences live in one
 * DemoState, and chat messages get a canned reply. The state is made once per call to
 * add_demo_routes and shared by pointer between the two preference routes, so a POST changes what
 * later GETs return. The cabinet data GETs and the preferences GET first pass
 * refuse_foreign_cabinet against the token book; the status, the preference POST and chat messages
 * skip that check.
 */
#include "demo_routes.hpp"

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "cabinet_scope.hpp"
#include "common/mutex.hpp"
#include "common/text.hpp"
#include "demo_data.hpp"
#include "request_log.hpp"
#include "router.hpp"
#include "signer_desk.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// Upper bound on a trimmed chat message, counted in code points rather than bytes. It matches the
// 4000 named in the error text.
constexpr std::size_t kLongestMessage = 4000;

// What the demo workspace remembers between requests.
// Thread contract: any thread; every member is guarded by mutex_.
class DemoState {
 public:
  [[nodiscard]] json preferences() {
    MutexLock lock(mutex_);
    // Returns a copy taken under the lock, so callers never touch preferences_ unguarded.
    return preferences_;
  }
  // Applies a change of known members with their types; the error names the first bad member.
  [[nodiscard]] std::expected<json, std::string> change_preferences(const json& change) {
    if (!change.is_object()) return std::unexpected("ожидается объект");
    MutexLock lock(mutex_);
    // Works on a copy, so a change rejected part way leaves preferences_ as it was: either every
    // member applies or none does.
    json updated = preferences_;
    for (const auto& [name, value] : change.items()) {
      // A member must already exist and keep its JSON type. For example, a boolean setting sent as
      // the string "true" is refused. In this library signed, unsigned and floating numbers are
      // distinct types.
      if (!updated.contains(name) || updated[name].type() != value.type()) {
        return std::unexpected("неизвестная или неверная настройка «" + name + "»");
      }
      updated[name] = value;
    }
    preferences_ = updated;
    return updated;
  }

 private:
  Mutex mutex_;
  json preferences_ GUARDED_BY(mutex_) = default_preferences();
};

Answer handle_chat_message(const Request& request) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // The body must be exactly {"text": string}. An extra member or another type leaves text empty,
  // which the check below answers with 400.
  const bool valid = body->is_object() && body->size() == 1 && body->contains("text") &&
                     (*body)["text"].is_string();
  const std::string text = valid ? std::string(trim((*body)["text"].get<std::string>())) : "";
  // A message of only whitespace trims to empty and is refused like a missing one.
  if (text.empty() || count_code_points(text) > kLongestMessage) {
    return error_answer(400, "Сообщение должно быть непустым текстом до 4000 символов.",
                        "invalid_message");
  }
  return json_answer(200, {{"reply",
                            {{"role", "assistant"},
                             {"text", demo_reply(text)},
                             {"time", rfc3339_utc(std::chrono::system_clock::now())}}}});
}

}  // namespace

void add_demo_routes(Router& routes, const SignerDesk& signer, const TokenBook& tokens) {
  auto state = std::make_shared<DemoState>();
  // Helper for routes whose content never varies. Each gets the cabinet check and then its
  // function's JSON, built anew per request. The registered lambda keeps the function pointer and
  // a reference to `tokens`.
  const auto fixed = [&routes, &tokens](std::string path, json (*content)()) {
    routes.add("GET", std::move(path), [content, &tokens](const Request& request) {
      if (auto refusal = refuse_foreign_cabinet(request, tokens)) return *refusal;
      return json_answer(200, content());
    });
  };
  routes.add("GET", "/api/status", [&signer](const Request&) {
    const bool connected = signer.connected();
    // The certificate is asked for only while connected. A non-object certificate, or one without
    // "label", gives a null label.
    const json certificate = connected ? signer.signing_certificate() : json();
    const json label = certificate.is_object() ? certificate.value("label", json()) : json();
    return json_answer(200, {{"service", "Таврел"},
                             {"contour", "production"},
                             {"contour_name", "Промышленный контур Честного знака"},
                             {"signer", {{"connected", connected}, {"label", label}}},
                             {"documents_to_sign", 2},
                             {"server_time", rfc3339_utc(std::chrono::system_clock::now())}});
  });
  fixed("/api/watch", demo_watch);
  fixed("/api/notifications", demo_notifications);
  fixed("/api/artifacts", demo_artifacts);
  fixed("/api/operations", demo_operations);
  fixed("/api/chat/suggestions", demo_suggestions);
  routes.add("GET", "/api/preferences", [state, &tokens](const Request& request) {
    if (auto refusal = refuse_foreign_cabinet(request, tokens)) return *refusal;
    return json_answer(200, state->preferences());
  });
  // Unlike the GET, there is no cabinet check here. A rejected change answers 400 with the first
  // bad member's message.
  routes.add("POST", "/api/preferences", [state](const Request& request) {
    auto change = parse_json_body(request);
    if (!change) return change.error();
    auto updated = state->change_preferences(*change);
    if (!updated) {
      return error_answer(400, "Настройки не сохранены: " + updated.error() + ".",
                          "invalid_preferences");
    }
    return json_answer(200, *updated);
  });
  routes.add("POST", "/api/chat/messages", handle_chat_message);
}

}  // namespace orvik::standin
