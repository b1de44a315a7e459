/*
 * Validates scripted answers given as JSON and keeps them, in the order they were added, in a list
 * guarded by one mutex. add parses a script outside the lock and appends it only when every member
 * passes, so a rejected script leaves the list unchanged. take looks from the front of the list
 * for the first script whose method and path match exactly, returns a copy of its answer and
 * counts its remaining uses down, removing it at zero; clear empties the list.
 */
#include "script_book.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base64.hpp"
#include "common/text.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// The longest delay a script may ask for: 600000 ms is ten minutes.
constexpr std::uint64_t kLongestDelayMs = 600'000;
// Every member a script may carry; parse refuses any other name before checking values.
constexpr std::array<std::string_view, 9> kMembers = {
    "method", "path", "status", "headers", "body", "body_base64", "delay_ms", "drop", "times"};

// An HTTP token: one or more of the letters, digits and symbols the HTTP grammar allows in a
// method or header name, so "X-Test" passes while "X Test" and "" do not.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may not hold CR, LF or NUL, any of which would end or split its line when written
// out.
bool is_field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::expected<Headers, std::string> parse_headers(const json& headers) {
  if (!headers.is_array()) return std::unexpected("\"headers\" must be an array of pairs");
  Headers result;
  for (const auto& pair : headers) {
    // Each element must be exactly two strings; repeated names are all kept, in order, since the
    // result is a list.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected("each header must be a [name, value] pair of strings");
    }
    const auto& name = pair[0].get_ref<const std::string&>();
    const auto& value = pair[1].get_ref<const std::string&>();
    if (!is_token(name) || !is_field_value(value)) {
      return std::unexpected("header " + pair.dump() + " is not a valid header");
    }
    // Compared in lower case, so "Content-Length" and "CONTENT-LENGTH" are both refused.
    const std::string lower = to_lower_ascii(name);
    if (lower == "content-length" || lower == "transfer-encoding") {
      return std::unexpected("header " + name + " is set by the stand-in itself");
    }
    result.emplace_back(name, value);
  }
  return result;
}

}  // namespace

std::expected<ScriptBook::Script, std::string> ScriptBook::parse(const json& script) {
  if (!script.is_object()) return std::unexpected("a script must be a JSON object");
  // Unknown members are checked first, so a misspelt name such as "stauts" is reported even when
  // required members are missing too.
  for (const auto& [name, value] : script.items()) {
    if (std::ranges::find(kMembers, name) == kMembers.end()) {
      return std::unexpected("unknown member \"" + name + "\"");
    }
  }
  Script result;
  if (!script.contains("method") || !script["method"].is_string() ||
      !is_token(script["method"].get_ref<const std::string&>())) {
    return std::unexpected("\"method\" must be an HTTP method");
  }
  result.method = script["method"];
  // The path must start with '/' and carry no query, since take compares it with the request path
  // without its query; "/a?b=1" is refused.
  if (!script.contains("path") || !script["path"].is_string() ||
      !script["path"].get_ref<const std::string&>().starts_with('/') ||
      script["path"].get_ref<const std::string&>().find('?') != std::string::npos) {
    return std::unexpected("\"path\" must be a path beginning with / and without a query");
  }
  result.path = script["path"];
  if (script.contains("status")) {
    const auto& status = script["status"];
    // Only 200 to 599 pass; without "status" the answer keeps Answer's default status.
    if (!status.is_number_integer() || status.get<std::int64_t>() < 200 ||
        status.get<std::int64_t>() > 599) {
      return std::unexpected("\"status\" must be an integer from 200 to 599");
    }
    result.answer.status = status.get<unsigned>();
  }
  if (script.contains("headers")) {
    auto headers = parse_headers(script["headers"]);
    if (!headers) return std::unexpected(headers.error());
    result.answer.headers = std::move(*headers);
  }
  if (script.contains("body") && script.contains("body_base64")) {
    return std::unexpected("give \"body\" or \"body_base64\", not both");
  }
  if (script.contains("body")) {
    if (!script["body"].is_string()) return std::unexpected("\"body\" must be a string");
    result.answer.body = script["body"];
  }
  if (script.contains("body_base64")) {
    const auto& text = script["body_base64"];
    auto bytes =
        text.is_string() ? base64_decode(text.get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) return std::unexpected("\"body_base64\" must be strict standard base64");
    result.answer.body = std::move(*bytes);
  }
  // Checked after either body is read, against the status set above or the default: {"status":
  // 204, "body": "x"} is refused, while a 204 with no body passes.
  const unsigned status = result.answer.status;
  if (!result.answer.body.empty() && (status == 204 || status == 304)) {
    return std::unexpected("a " + std::to_string(status) + " answer cannot have a body");
  }
  if (script.contains("delay_ms")) {
    const auto& delay = script["delay_ms"];
    // Only non-negative integers up to the limit pass: -1 is a signed integer and 1.5 a float to
    // nlohmann, so both are refused, as is 600001.
    if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > kLongestDelayMs) {
      return std::unexpected("\"delay_ms\" must be an integer from 0 to 600000");
    }
    result.answer.delay = std::chrono::milliseconds(delay.get<std::uint64_t>());
  }
  if (script.contains("drop")) {
    if (!script["drop"].is_boolean()) return std::unexpected("\"drop\" must be true or false");
    result.answer.drop = script["drop"].get<bool>();
  }
  if (script.contains("times")) {
    const auto& times = script["times"];
    // "times": 0 is refused; without "times", remaining stays empty and the script answers every
    // matching request.
    if (!times.is_number_unsigned() || times.get<std::uint64_t>() == 0) {
      return std::unexpected("\"times\" must be a positive integer");
    }
    result.remaining = times.get<std::uint64_t>();
  }
  return result;
}

std::expected<void, std::string> ScriptBook::add(const json& script) {
  auto parsed = parse(script);
  if (!parsed) return std::unexpected(parsed.error());
  // The lock is taken only after parsing, so validating one script does not hold up take on other
  // threads.
  MutexLock lock(mutex_);
  scripts_.push_back(std::move(*parsed));
  return {};
}

void ScriptBook::clear() {
  MutexLock lock(mutex_);
  scripts_.clear();
}

std::optional<Answer> ScriptBook::take(std::string_view method, std::string_view path) {
  MutexLock lock(mutex_);
  // The first match is the oldest one added, as add appends with push_back.
  const auto it = std::ranges::find_if(scripts_, [&](const Script& script) {
    return script.method == method && script.path == path;
  });
  if (it == scripts_.end()) return std::nullopt;
  // Copied before the erase below, which would destroy the script it refers to.
  Answer answer = it->answer;
  // With "times": 2, the first take leaves 1 and the second leaves 0 and removes the script; an
  // empty remaining is never counted down.
  if (it->remaining && --*it->remaining == 0) scripts_.erase(it);
  return answer;
}

}  // namespace orvik::standin
