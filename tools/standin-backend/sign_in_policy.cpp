/*
 * Keeps SignInPolicy's shared state, which is the rules, the refusal queue and the counters,
 * behind one mutex. A rule change is parsed by apply into a copy, and the copy replaces the live
 * rules only if every member passes. A refusal is checked and turned into a finished Answer before
 * the lock is taken, then take_refusal hands it out per stage. Counters are indexed by
 * SignInCounter and named through kCounterNames when reported.
 */
#include "sign_in_policy.hpp"

#include <algorithm>

#include "answers.hpp"
#include "config/settings.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// The order must match SignInCounter, because counts_json names counts_[i] by its position.
constexpr std::array<std::string_view, kSignInCounters> kCounterNames = {
    "login_starts", "login_finishes", "logins",         "login_failures",
    "oauth_starts", "oauth_finishes", "oauth_sign_ins",
};
// This is 366 days in seconds, 31622400, the bound quoted in the lifetime message.
constexpr std::int64_t kLongestLifetime = 366LL * 24 * 60 * 60;

bool is_inn(const json& value) {
  return value.is_string() && config::is_inn(value.get_ref<const std::string&>());
}

bool is_contour(const json& value) {
  // Accepts any non-empty string; it is not checked against rules.contours.
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Accepts integers from 0 to 31622400; negatives and floats such as 3600.5 fail. name only labels
// the error.
std::expected<std::int64_t, std::string> lifetime(const json& value, std::string_view name) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > kLongestLifetime) {
    return std::unexpected("\"" + std::string(name) + "\" must be seconds from 0 to 31622400");
  }
  return value.get<std::int64_t>();
}

// Walks the members of change and replaces each named rule entirely; lists are not merged, and
// rules that are not named keep their values. It stops at the first bad member and leaves rules
// partly changed, so it must be given a copy that can be thrown away.
std::expected<void, std::string> apply(SignInRules& rules, const json& change) {
  if (!change.is_object()) return std::unexpected("rules must be a JSON object");
  for (const auto& [name, value] : change.items()) {
    if (name == "contours") {
      if (!value.is_array() || !std::ranges::all_of(value, is_contour)) {
        return std::unexpected("\"contours\" must be an array of contour names");
      }
      rules.contours = value.get<std::vector<std::string>>();
    } else if (name == "unknown_participants") {
      if (!value.is_array()) return std::unexpected("\"unknown_participants\" must be an array");
      rules.unknown_participants.clear();
      for (const auto& item : value) {
        if (!item.is_object() || !is_inn(item.value("inn", json())) ||
            (item.contains("contour") && !is_contour(item["contour"]))) {
          return std::unexpected("each unknown participant is {\"inn\", \"contour\"?}");
        }
        // A missing contour is stored as an empty string, which means every contour.
        rules.unknown_participants.emplace_back(item["inn"], item.value("contour", ""));
      }
    } else if (name == "delegations") {
      if (!value.is_array()) return std::unexpected("\"delegations\" must be an array");
      rules.delegations.clear();
      for (const auto& item : value) {
        if (!item.is_object() || !is_inn(item.value("principal_inn", json())) ||
            !is_inn(item.value("agent_inn", json()))) {
          return std::unexpected("each delegation is {\"principal_inn\", \"agent_inn\", ...}");
        }
        // The defaults are set first, and update then copies every member of the item over them. A
        // given number or valid_until therefore wins, and extra members are kept. For example,
        // {principal_inn P, agent_inn A} gains a number built from P and the default valid_until.
        json description = {{"number", "МЧД-" + item["principal_inn"].get<std::string>()},
                            {"valid_until", "2099-12-31"}};
        description.update(item);
        rules.delegations.push_back({.principal_inn = item["principal_inn"],
                                     .agent_inn = item["agent_inn"],
                                     .description = std::move(description)});
      }
    } else if (name == "device_token_seconds" || name == "account_token_seconds") {
      auto seconds = lifetime(value, name);
      if (!seconds) return std::unexpected(seconds.error());
      (name == "device_token_seconds" ? rules.device_token_seconds : rules.account_token_seconds) =
          *seconds;
    } else if (name == "account_cabinet_id") {
      // null removes the cabinet binding; any integer, negative ones included, sets it.
      if (!value.is_null() && !value.is_number_integer()) {
        return std::unexpected("\"account_cabinet_id\" must be an integer or null");
      }
      rules.account_cabinet_id =
          value.is_null() ? std::nullopt : std::optional(value.get<std::int64_t>());
    } else {
      return std::unexpected("unknown rule \"" + name + "\"");
    }
  }
  return {};
}

}  // namespace

SignInRules SignInPolicy::rules() const {
  // Returns a copy, so callers keep one consistent rule set after the lock is released.
  MutexLock lock(mutex_);
  return rules_;
}

std::expected<void, std::string> SignInPolicy::change_rules(const json& change) {
  MutexLock lock(mutex_);
  // Applies the change to a copy under the lock, so a failed change leaves rules_ untouched and
  // two concurrent changes cannot interleave.
  SignInRules changed = rules_;
  if (auto applied = apply(changed, change); !applied) return applied;
  rules_ = std::move(changed);
  return {};
}

void SignInPolicy::reset_rules() {
  MutexLock lock(mutex_);
  rules_ = SignInRules{};
}

json SignInPolicy::rules_json() const {
  // Takes its own snapshot through rules(), so the JSON is built without holding mutex_.
  const SignInRules rules = this->rules();
  json unknown = json::array();
  for (const auto& [inn, contour] : rules.unknown_participants) {
    // An empty contour is left out, which gives back the same form the rules were set in.
    unknown.push_back(contour.empty() ? json{{"inn", inn}}
                                      : json{{"inn", inn}, {"contour", contour}});
  }
  json delegations = json::array();
  // Each delegation is reported as its whole description, defaults included.
  for (const Delegation& delegation : rules.delegations)
    delegations.push_back(delegation.description);
  return {
      {"contours", rules.contours},
      {"unknown_participants", std::move(unknown)},
      {"delegations", std::move(delegations)},
      {"device_token_seconds", rules.device_token_seconds},
      {"account_token_seconds", rules.account_token_seconds},
      {"account_cabinet_id", rules.account_cabinet_id ? json(*rules.account_cabinet_id) : json()}};
}

std::expected<void, std::string> SignInPolicy::add_refusal(const json& refusal) {
  if (!refusal.is_object()) return std::unexpected("a refusal must be a JSON object");
  // Unknown members are rejected before any value is read, so a misspelt "times" or "stage" cannot
  // quietly fall back to its default.
  for (const auto& [name, value] : refusal.items()) {
    if (name != "times" && name != "status" && name != "code" && name != "error" &&
        name != "stage") {
      return std::unexpected("unknown member \"" + name + "\"");
    }
  }
  const json status = refusal.value("status", json());
  // "status" is the only required member; every other member has a default.
  if (!status.is_number_integer() || status.get<std::int64_t>() < 400 ||
      status.get<std::int64_t>() > 599) {
    return std::unexpected("\"status\" must be an integer from 400 to 599");
  }
  const json times = refusal.value("times", json(1));
  // "times" must be a positive integer; negatives, floats and 0 are rejected.
  if (!times.is_number_unsigned() || times.get<std::uint64_t>() == 0) {
    return std::unexpected("\"times\" must be a positive integer");
  }
  const json code = refusal.value("code", json(""));
  const json error = refusal.value("error", json("Вход отклонён сервером."));
  if (!code.is_string() || !error.is_string()) {
    return std::unexpected("\"code\" and \"error\" must be strings");
  }
  const json stage = refusal.value("stage", json("start"));
  if (stage != "start" && stage != "finish") {
    return std::unexpected("\"stage\" must be \"start\" or \"finish\"");
  }
  // The answer is built once, before the lock is taken; take_refusal hands out copies of it.
  Refusal queued{.stage = stage == "start" ? LoginStage::kStart : LoginStage::kFinish,
                 .answer = error_answer(status.get<unsigned>(), error.get<std::string>(),
                                        code.get<std::string>()),
                 .remaining = times.get<std::uint64_t>()};
  // Checking needed no lock; only the push touches shared state.
  MutexLock lock(mutex_);
  refusals_.push_back(std::move(queued));
  return {};
}

void SignInPolicy::clear_refusals() {
  MutexLock lock(mutex_);
  refusals_.clear();
}

std::optional<Answer> SignInPolicy::take_refusal(LoginStage stage) {
  MutexLock lock(mutex_);
  // Takes the oldest refusal queued for this stage; refusals for the other stage are skipped and
  // stay queued. With times 2, two calls return it, and a third call moves on to the next refusal
  // for the stage, or returns nullopt.
  const auto it =
      std::ranges::find_if(refusals_, [stage](const Refusal& r) { return r.stage == stage; });
  if (it == refusals_.end()) return std::nullopt;
  Answer answer = it->answer;
  if (--it->remaining == 0) refusals_.erase(it);
  return answer;
}

void SignInPolicy::count(SignInCounter counter) {
  MutexLock lock(mutex_);
  // The enum value is the index into counts_.
  ++counts_[static_cast<std::size_t>(counter)];
}

json SignInPolicy::counts_json() const {
  MutexLock lock(mutex_);
  json counts = json::object();
  for (std::size_t i = 0; i < kSignInCounters; ++i)
    counts[std::string(kCounterNames[i])] = counts_[i];
  return counts;
}

void SignInPolicy::reset_counts() {
  MutexLock lock(mutex_);
  // Zeroes every counter; rules and refusals stay as they are.
  counts_.fill(0);
}

}  // namespace orvik::standin
