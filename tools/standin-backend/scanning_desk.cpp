#include "scanning_desk.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "answers.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// The oldest scans are forgotten beyond this many.
constexpr std::size_t kRememberedScans = 100'000;
constexpr std::size_t kLongestSessionId = 128;
constexpr std::array<std::string_view, 5> kSessionMembers = {"cabinet_id", "session_id", "paused",
                                                             "settings", "boxes"};
constexpr std::array<std::string_view, 4> kBoxMembers = {"id", "state", "print_state", "sscc"};

bool is_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestSessionId && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_optional_text(const json& object, const char* name) {
  return !object.contains(name) || object[name].is_string();
}

// What is wrong with one box of the control API, or "" when nothing is.
std::string bad_box(const json& box) {
  if (!box.is_object()) return "each box must be an object";
  for (const auto& [name, value] : box.items()) {
    if (std::ranges::find(kBoxMembers, name) == kBoxMembers.end()) {
      return "unknown box member \"" + name + "\"";
    }
  }
  if (!box.contains("id") || !(box["id"].is_string() || box["id"].is_number_integer())) {
    return "a box's \"id\" must be a string or an integer";
  }
  if (!box.contains("state") || !box["state"].is_string()) {
    return "a box's \"state\" must be a string";
  }
  if (!is_optional_text(box, "print_state") || !is_optional_text(box, "sscc")) {
    return "a box's \"print_state\" and \"sscc\" must be strings";
  }
  return {};
}

json status_of(const ScanningSessionSetup& setup) {
  json boxes = json::array();
  for (const json& box : setup.boxes) {
    json shown = {{"id", box["id"]}, {"state", box["state"]}};
    if (box.contains("print_state")) shown["print_state"] = box["print_state"];
    boxes.push_back(std::move(shown));
  }
  return {{"paused", setup.paused}, {"settings", setup.settings}, {"boxes", std::move(boxes)}};
}

}  // namespace

std::expected<ScanningSessionSetup, std::string> parse_scanning_session(const json& body) {
  if (!body.is_object()) return std::unexpected("a session must be a JSON object");
  for (const auto& [name, value] : body.items()) {
    if (std::ranges::find(kSessionMembers, name) == kSessionMembers.end()) {
      return std::unexpected("unknown member \"" + name + "\"");
    }
  }
  ScanningSessionSetup setup;
  if (!body.contains("cabinet_id") || !body["cabinet_id"].is_number_integer()) {
    return std::unexpected("\"cabinet_id\" must be an integer");
  }
  setup.cabinet_id = body["cabinet_id"].get<std::int64_t>();
  if (body["cabinet_id"].is_number_unsigned() && body["cabinet_id"].get<std::uint64_t>() >
                                                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected("\"cabinet_id\" must fit a signed 64-bit integer");
  }
  if (!body.contains("session_id") || !body["session_id"].is_string() ||
      !is_session_id(body["session_id"].get_ref<const std::string&>())) {
    return std::unexpected("\"session_id\" must be 1 to 128 characters of A-Z a-z 0-9 - _");
  }
  setup.session_id = body["session_id"];
  if (body.contains("paused")) {
    if (!body["paused"].is_boolean()) return std::unexpected("\"paused\" must be true or false");
    setup.paused = body["paused"].get<bool>();
  }
  setup.settings = body.value("settings", json{{"mode", "set_head_first"}});
  if (!setup.settings.is_object()) return std::unexpected("\"settings\" must be an object");
  setup.boxes = body.value("boxes", json::array());
  if (!setup.boxes.is_array()) return std::unexpected("\"boxes\" must be an array");
  for (const json& box : setup.boxes) {
    if (std::string bad = bad_box(box); !bad.empty()) return std::unexpected(std::move(bad));
  }
  return setup;
}

json ScanningDesk::set_session(ScanningSessionSetup setup) {
  json status = status_of(setup);
  MutexLock lock(mutex_);
  std::string id = setup.session_id;
  sessions_[std::move(id)].setup = std::move(setup);
  return status;
}

std::optional<json> ScanningDesk::status(std::string_view id, std::int64_t cabinet_id) const {
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.setup.cabinet_id != cabinet_id) return std::nullopt;
  return status_of(it->second.setup);
}

std::optional<ScanningDesk::Tally> ScanningDesk::tally(std::string_view id,
                                                       std::int64_t cabinet_id) const {
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.setup.cabinet_id != cabinet_id) return std::nullopt;
  return Tally{.counted = it->second.counted.size(), .readings = it->second.answered.size()};
}

std::optional<Answer> ScanningDesk::scan(std::string_view id, std::int64_t cabinet_id,
                                         const std::string& code, const std::string& reading_id) {
  ScanRecord record{.session_id = std::string(id),
                    .cabinet_id = cabinet_id,
                    .code = code,
                    .reading_id = reading_id,
                    .answer = 404};
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.setup.cabinet_id != cabinet_id) {
    record_locked(std::move(record), false);
    return std::nullopt;
  }
  Session& session = it->second;
  if (const auto answered = session.answered.find(reading_id);
      answered != session.answered.end()) {
    record.answer = answered->second.duplicate ? "duplicate" : "accepted";
    record_locked(std::move(record), true);
    return answered->second.answer;
  }
  const bool duplicate = !session.counted.insert(code).second;
  Answer answer =
      json_answer(200, {{"duplicate", duplicate}, {"counted", session.counted.size()}});
  session.answered.emplace(reading_id, Reply{.answer = answer, .duplicate = duplicate});
  record.answer = duplicate ? "duplicate" : "accepted";
  record_locked(std::move(record), false);
  return answer;
}

void ScanningDesk::record(ScanRecord record) {
  MutexLock lock(mutex_);
  record_locked(std::move(record), false);
}

void ScanningDesk::record_locked(ScanRecord record, bool repeat) {
  if (scans_.size() >= kRememberedScans) scans_.erase(scans_.begin());
  scans_.push_back(Entry{.record = std::move(record), .repeat = repeat});
}

json ScanningDesk::scans_json() const {
  MutexLock lock(mutex_);
  json scans = json::array();
  for (const Entry& entry : scans_) {
    json scan = {{"session_id", entry.record.session_id},
                 {"cabinet_id", entry.record.cabinet_id},
                 {"code", entry.record.code},
                 {"reading_id", entry.record.reading_id},
                 {"answer", entry.record.answer}};
    if (entry.repeat) scan["repeat"] = true;
    scans.push_back(std::move(scan));
  }
  return scans;
}

void ScanningDesk::clear_scans() {
  MutexLock lock(mutex_);
  scans_.clear();
}

void ScanningDesk::reset() {
  MutexLock lock(mutex_);
  sessions_.clear();
  scans_.clear();
}

}  // namespace orvik::standin
