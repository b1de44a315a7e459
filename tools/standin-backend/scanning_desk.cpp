/*
 * Holds the scanning sessions set up through the control API and answers scans against them, with
 * every member behind one mutex. parse_scanning_session checks a control body into a
 * ScanningSessionSetup, set_session stores it, and scan counts codes per session while remembering
 * each reading id's answer, so a retried reading gets the same reply. Boxes are looked up across a
 * cabinet's sessions by their id as text, both to hand out labels and to record print
 * acknowledgements. Scans, labels and acknowledgements go to capped logs, which the *_json methods
 * render and the clear methods or reset empty.
 */
#include "scanning_desk.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "answers.hpp"
#include "label_image.hpp"
#include "sscc.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// The oldest scans are forgotten beyond this many.
constexpr std::size_t kRememberedScans = 100'000;
constexpr std::size_t kLongestSessionId = 128;
constexpr std::array<std::string_view, 5> kSessionMembers = {"cabinet_id", "session_id", "paused",
                                                             "settings", "boxes"};
constexpr std::array<std::string_view, 8> kBoxMembers = {
    "id", "state", "print_state", "sscc", "label_thumbprint", "label_contour", "label_sha256",
    "label_printer"};
// The box members that are optional text.
constexpr std::array<const char*, 6> kBoxTexts = {"print_state",      "sscc",
                                                 "label_thumbprint", "label_contour",
                                                 "label_sha256",     "label_printer"};

// Non-empty, at most kLongestSessionId characters, and only ASCII letters, digits, "-" and "_":
// "desk-1" passes, "a b" and "" fail.
bool is_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestSessionId && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// An absent member passes; a present one must be a string, so an explicit null fails.
bool is_optional_text(const json& object, const char* name) {
  return !object.contains(name) || object[name].is_string();
}

// What is wrong with one box of the control API, or "" when nothing is.
std::string bad_box(const json& box) {
  // The checks run in order (unknown names, id, state, text types, then the SSCC's check digit),
  // and the first failure's message is returned.
  if (!box.is_object()) return "each box must be an object";
  for (const auto& [name, value] : box.items()) {
    if (std::ranges::find(kBoxMembers, name) == kBoxMembers.end()) {
      return "unknown box member \"" + name + "\"";
    }
  }
  // Signed and unsigned JSON integers both pass, so 7 and "7" are accepted, while 7.5 is not.
  if (!box.contains("id") || !(box["id"].is_string() || box["id"].is_number_integer())) {
    return "a box's \"id\" must be a string or an integer";
  }
  if (!box.contains("state") || !box["state"].is_string()) {
    return "a box's \"state\" must be a string";
  }
  for (const char* name : kBoxTexts) {
    if (!is_optional_text(box, name)) {
      return std::string("a box's \"") + name + "\" must be a string";
    }
  }
  // Reading the string is safe here because the kBoxTexts loop has already required a present
  // "sscc" to be a string.
  if (box.contains("sscc") && !is_valid_sscc(box["sscc"].get_ref<const std::string&>())) {
    return "a box's \"sscc\" must be 18 digits ending with their GS1 check digit";
  }
  return {};
}

// What is wrong with the label members of a session's settings, or "" when nothing is.
std::string bad_label_settings(const json& settings) {
  // A label_height_of result of 0 is taken as an unknown size.
  if (settings.contains("label_size") &&
      !(settings["label_size"].is_string() &&
        label_height_of(settings["label_size"].get_ref<const std::string&>()) != 0)) {
    return "the settings' \"label_size\" must be \"100x70\" or \"100x50\"";
  }
  if (settings.contains("dpi")) {
    const json& dpi = settings["dpi"];
    // The type is checked first, and || stops there, so a float or string dpi gets the message
    // instead of being converted.
    if (!dpi.is_number_integer() || dpi.get<std::int64_t>() < kSmallestLabelDpi ||
        dpi.get<std::int64_t>() > kLargestLabelDpi) {
      return "the settings' \"dpi\" must be an integer from 100 to 600";
    }
  }
  return {};
}

std::string_view kind_text(PrintKind kind) {
  return kind == PrintKind::kPrint ? "print" : "reprint";
}

template <typename Record>
void remember(std::vector<Record>& records, Record record) {
  // Once a log holds kRememberedScans entries, the oldest is dropped before each new one; the
  // label and acknowledgement logs share this cap.
  if (records.size() >= kRememberedScans) records.erase(records.begin());
  records.push_back(std::move(record));
}

// Only each box's id, state and print_state appear; its sscc and label overrides are left out of
// the status.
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

// 42 gives "42" and "A7" gives "A7"; any other JSON type gives "". Integer 42 and string "42" have
// the same text, so box lookups cannot tell them apart.
std::string box_id_text(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  return {};
}

std::expected<ScanningSessionSetup, std::string> parse_scanning_session(const json& body) {
  if (!body.is_object()) return std::unexpected("a session must be a JSON object");
  // Unknown members are refused before any known one is checked.
  for (const auto& [name, value] : body.items()) {
    if (std::ranges::find(kSessionMembers, name) == kSessionMembers.end()) {
      return std::unexpected("unknown member \"" + name + "\"");
    }
  }
  ScanningSessionSetup setup;
  if (!body.contains("cabinet_id") || !body["cabinet_id"].is_number_integer()) {
    return std::unexpected("\"cabinet_id\" must be an integer");
  }
  // The value is read before the range check below; when that check fails the setup is discarded,
  // so an out-of-range conversion is never kept.
  setup.cabinet_id = body["cabinet_id"].get<std::int64_t>();
  // Only JSON integers above the signed range are held as unsigned, so only they can overflow:
  // 9223372036854775808 is refused.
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
  // The default applies only when "settings" is absent: an explicit null is kept and fails the
  // object check, and an object without "mode" gets none added.
  setup.settings = body.value("settings", json{{"mode", "set_head_first"}});
  if (!setup.settings.is_object()) return std::unexpected("\"settings\" must be an object");
  if (std::string bad = bad_label_settings(setup.settings); !bad.empty()) {
    return std::unexpected(std::move(bad));
  }
  // As with settings, an explicit "boxes": null is kept and fails the array check.
  setup.boxes = body.value("boxes", json::array());
  if (!setup.boxes.is_array()) return std::unexpected("\"boxes\" must be an array");
  for (const json& box : setup.boxes) {
    if (std::string bad = bad_box(box); !bad.empty()) return std::unexpected(std::move(bad));
  }
  return setup;
}

json ScanningDesk::set_session(ScanningSessionSetup setup) {
  // The status is built before the lock is taken and before setup is moved from.
  json status = status_of(setup);
  MutexLock lock(mutex_);
  std::string id = setup.session_id;
  // operator[] creates a new session; assigning only setup keeps an existing session's counted
  // codes and answered reading ids, even when the cabinet changes.
  sessions_[std::move(id)].setup = std::move(setup);
  return status;
}

std::optional<json> ScanningDesk::status(std::string_view id, std::int64_t cabinet_id) const {
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  // A session of another cabinet is answered as if it did not exist.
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
                                         const std::string& code, const std::string& reading_id,
                                         json credential) {
  // The record starts as a 404 refusal, which is what gets logged when no matching session is
  // found.
  ScanRecord record{.session_id = std::string(id),
                    .cabinet_id = cabinet_id,
                    .code = code,
                    .reading_id = reading_id,
                    .answer = 404,
                    .credential = std::move(credential)};
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.setup.cabinet_id != cabinet_id) {
    record_locked(std::move(record), false);
    return std::nullopt;
  }
  Session& session = it->second;
  // A retried reading id gets its first answer verbatim, including the count at that time, and is
  // logged with repeat true; the code is not looked at, so the same reading id with another code
  // still gets that first answer.
  if (const auto answered = session.answered.find(reading_id);
      answered != session.answered.end()) {
    record.answer = answered->second.duplicate ? "duplicate" : "accepted";
    record_locked(std::move(record), true);
    return answered->second.answer;
  }
  // insert reports whether the code was new, and the count is taken after it: a first "A" gives
  // {"duplicate": false, "counted": 1}, and "A" again under a new reading id gives {"duplicate":
  // true, "counted": 1}.
  const bool duplicate = !session.counted.insert(code).second;
  Answer answer =
      json_answer(200, {{"duplicate", duplicate}, {"counted", session.counted.size()}});
  // A duplicate's answer is remembered too, so its retry is also answered as a duplicate.
  session.answered.emplace(reading_id, Reply{.answer = answer, .duplicate = duplicate});
  record.answer = duplicate ? "duplicate" : "accepted";
  record_locked(std::move(record), false);
  return answer;
}

void ScanningDesk::record(ScanRecord record) {
  MutexLock lock(mutex_);
  record_locked(std::move(record), false);
}

// The caller holds mutex_; repeat marks a scan that was answered from an earlier reading.
void ScanningDesk::record_locked(ScanRecord record, bool repeat) {
  remember(scans_, Entry{.record = std::move(record), .repeat = repeat});
}

std::optional<ScanningDesk::BoxPlace> ScanningDesk::find_box_locked(
    std::string_view box_id, std::int64_t cabinet_id) const {
  // sessions_ is ordered by session id, so when box ids clash the session whose id sorts first
  // wins, and within it the first box.
  for (const auto& [id, session] : sessions_) {
    if (session.setup.cabinet_id != cabinet_id) continue;
    for (std::size_t index = 0; index < session.setup.boxes.size(); ++index) {
      if (box_id_text(session.setup.boxes[index]["id"]) == box_id) {
        return BoxPlace{.session_id = id, .index = index};
      }
    }
  }
  return std::nullopt;
}

std::optional<LabelBox> ScanningDesk::find_box(std::string_view box_id,
                                               std::int64_t cabinet_id) const {
  MutexLock lock(mutex_);
  const auto place = find_box_locked(box_id, cabinet_id);
  if (!place) return std::nullopt;
  // This find cannot fail, because place came from sessions_ under the same lock.
  const ScanningSessionSetup& setup = sessions_.find(place->session_id)->second.setup;
  return LabelBox{.session_id = setup.session_id,
                  .settings = setup.settings,
                  .box = setup.boxes[place->index]};
}

std::optional<json> ScanningDesk::add_done_box(std::string_view id, std::int64_t cabinet_id,
                                               const json& extra) {
  MutexLock lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.setup.cabinet_id != cabinet_id) return std::nullopt;
  // The workstation keys a box's print by its id alone, so no two boxes share one.
  std::int64_t largest = 0;
  // Boxes of every session of every cabinet are searched, and only integer ids count: with ids 3,
  // "9" and 5 the new box gets 6, and with no integer ids (or only negative ones) it gets 1.
  for (const auto& [other_id, session] : sessions_) {
    for (const json& box : session.setup.boxes) {
      if (box["id"].is_number_integer()) largest = std::max(largest, box["id"].get<std::int64_t>());
    }
  }
  // Any "id" or "state" in extra is overwritten.
  json box = extra;
  box["id"] = largest + 1;
  box["state"] = "done";
  it->second.setup.boxes.push_back(box);
  return box;
}

void ScanningDesk::record_label(std::string box_id, PrintKind kind, std::string delivery_id) {
  MutexLock lock(mutex_);
  remember(labels_, LabelRecord{.box = std::move(box_id),
                                .kind = kind,
                                .delivery_id = std::move(delivery_id)});
}

bool ScanningDesk::acknowledge(std::string_view box_id, std::int64_t cabinet_id, PrintKind kind,
                               json body) {
  MutexLock lock(mutex_);
  const auto place = find_box_locked(box_id, cabinet_id);
  if (!place) return false;
  // Only an ordinary print acknowledged as "spooled" changes the box; reprints and other statuses
  // are only logged.
  if (kind == PrintKind::kPrint && body.value("status", "") == "spooled") {
    sessions_.find(place->session_id)->second.setup.boxes[place->index]["print_state"] = "spooled";
  }
  // The acknowledgement is logged whatever its status, as long as the box was found.
  remember(acks_, AckRecord{.box = std::string(box_id), .kind = kind, .body = std::move(body)});
  return true;
}

json ScanningDesk::labels_json() const {
  MutexLock lock(mutex_);
  json labels = json::array();
  for (const LabelRecord& label : labels_) {
    labels.push_back(
        {{"box", label.box}, {"kind", kind_text(label.kind)}, {"delivery_id", label.delivery_id}});
  }
  return labels;
}

void ScanningDesk::clear_labels() {
  MutexLock lock(mutex_);
  labels_.clear();
}

json ScanningDesk::acks_json() const {
  MutexLock lock(mutex_);
  json acks = json::array();
  for (const AckRecord& ack : acks_) {
    acks.push_back({{"box", ack.box}, {"kind", kind_text(ack.kind)}, {"body", ack.body}});
  }
  return acks;
}

void ScanningDesk::clear_acks() {
  MutexLock lock(mutex_);
  acks_.clear();
}

json ScanningDesk::scans_json() const {
  MutexLock lock(mutex_);
  json scans = json::array();
  for (const Entry& entry : scans_) {
    json scan = {{"session_id", entry.record.session_id},
                 {"cabinet_id", entry.record.cabinet_id},
                 {"code", entry.record.code},
                 {"reading_id", entry.record.reading_id},
                 {"answer", entry.record.answer},
                 {"credential", entry.record.credential}};
    // "repeat" is added only for repeated scans and is otherwise absent rather than false.
    if (entry.repeat) scan["repeat"] = true;
    scans.push_back(std::move(scan));
  }
  return scans;
}

void ScanningDesk::clear_scans() {
  MutexLock lock(mutex_);
  scans_.clear();
}

// Everything is cleared under one lock, so no call sees sessions gone while old scans or labels
// remain.
void ScanningDesk::reset() {
  MutexLock lock(mutex_);
  sessions_.clear();
  scans_.clear();
  labels_.clear();
  acks_.clear();
}

}  // namespace orvik::standin
