#pragma once

// The backend's side of scanning: the scanning sessions that tests set up (their cabinet, pause,
// settings and boxes), the codes each session has counted, the reading ids it has answered, every
// scan received, and the label requests and print acknowledgements of boxes, in order. Scanned
// codes are kept in memory only and never written out.
// Thread contract: all members may be called from any thread at once.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

// A session as the control API sets it up; every member is checked by parse_scanning_session.
struct ScanningSessionSetup {
  std::int64_t cabinet_id = 0;
  std::string session_id;
  bool paused = false;
  nlohmann::json settings;  // an object
  nlohmann::json boxes;     // an array of boxes as parse_scanning_session describes
};

// The control API's {"cabinet_id", "session_id", "paused"?, "settings"?, "boxes"?}, with the
// defaults: not paused, {"mode": "set_head_first"}, no boxes. A box is {"id": string or integer,
// "state", "print_state"?, "sscc"?: 18 digits with a valid check digit, and the label's overrides
// "label_thumbprint"?, "label_contour"?, "label_sha256"?, "label_printer"?}, all text; the
// settings' "label_size", when present, is "100x70" or "100x50" and their "dpi" an integer from
// 100 to 600. The error says which member is wrong.
[[nodiscard]] std::expected<ScanningSessionSetup, std::string> parse_scanning_session(
    const nlohmann::json& body);

// What was answered to one scan: "accepted", "duplicate", or the status of a refusal as a number.
struct ScanRecord {
  std::string session_id;
  nlohmann::json cabinet_id;  // null when the body did not carry an integer
  nlohmann::json code;        // null when the body did not carry a string
  nlohmann::json reading_id;  // null when the body did not carry a string
  nlohmann::json answer;
  nlohmann::json credential;  // who posted it (callers.hpp's credential_of); null when unknown
};

// A box's id as text: a string unchanged, an integer in decimal.
[[nodiscard]] std::string box_id_text(const nlohmann::json& id);

// A box as a label is made for it: its session's id and settings, and the box as set up.
struct LabelBox {
  std::string session_id;
  nlohmann::json settings;
  nlohmann::json box;
};

// An ordinary print of a box's label, or a reprint.
enum class PrintKind { kPrint, kReprint };

class ScanningDesk {
 public:
  ScanningDesk() = default;
  ScanningDesk(const ScanningDesk&) = delete;
  ScanningDesk& operator=(const ScanningDesk&) = delete;

  // Creates the session, or replaces the cabinet, pause, settings and boxes of a known one (its
  // counted codes and answered reading ids are kept). Returns the status (see status()).
  nlohmann::json set_session(ScanningSessionSetup setup) LOCKS_EXCLUDED(mutex_);

  // {"paused", "settings", "boxes": [{"id", "state", "print_state" when set}]} of session `id`
  // of cabinet `cabinet_id`; nullopt when there is no such session of that cabinet.
  [[nodiscard]] std::optional<nlohmann::json> status(std::string_view id,
                                                     std::int64_t cabinet_id) const
      LOCKS_EXCLUDED(mutex_);

  // One well-formed scan of session `id`: the answer a reading id already answered in the session
  // got then; else {"duplicate": true, "counted"} for a code the session has counted, else the
  // code is counted and {"duplicate": false, "counted"} answered. nullopt when there is no such
  // session of that cabinet. The scan is recorded in every case.
  [[nodiscard]] std::optional<Answer> scan(std::string_view id, std::int64_t cabinet_id,
                                           const std::string& code, const std::string& reading_id,
                                           nlohmann::json credential) LOCKS_EXCLUDED(mutex_);

  // How much session `id` of cabinet `cabinet_id` has taken: the codes it counted and the reading
  // ids it answered; nullopt when there is no such session of that cabinet.
  struct Tally {
    std::size_t counted = 0;
    std::size_t readings = 0;
  };
  [[nodiscard]] std::optional<Tally> tally(std::string_view id, std::int64_t cabinet_id) const
      LOCKS_EXCLUDED(mutex_);

  // Records a scan that was answered without counting (a refusal or a scripted answer).
  void record(ScanRecord record) LOCKS_EXCLUDED(mutex_);

  // The box whose id as text is `box_id` in a session of cabinet `cabinet_id` (sessions in the
  // order of their ids); nullopt when there is none.
  [[nodiscard]] std::optional<LabelBox> find_box(std::string_view box_id,
                                                 std::int64_t cabinet_id) const
      LOCKS_EXCLUDED(mutex_);
  // Adds the box {"id": an integer no box of any session has, "state": "done"} with the members
  // of `extra` (an object of box members) to session `id` of cabinet `cabinet_id`; the box as
  // added, or nullopt when there is no such session of that cabinet.
  [[nodiscard]] std::optional<nlohmann::json> add_done_box(std::string_view id,
                                                           std::int64_t cabinet_id,
                                                           const nlohmann::json& extra)
      LOCKS_EXCLUDED(mutex_);
  // Records a label handed out.
  void record_label(std::string box_id, PrintKind kind, std::string delivery_id)
      LOCKS_EXCLUDED(mutex_);
  // Records the acknowledgement `body` (its "status" "spooled" or "uncertain") of the box found as
  // find_box() finds it; an ordinary print's "spooled" sets the box's "print_state" to
  // "spooled". False, and nothing recorded, when there is no such box.
  [[nodiscard]] bool acknowledge(std::string_view box_id, std::int64_t cabinet_id, PrintKind kind,
                                 nlohmann::json body) LOCKS_EXCLUDED(mutex_);
  // Every label handed out, oldest first: [{"box", "kind": "print" or "reprint",
  // "delivery_id"}].
  [[nodiscard]] nlohmann::json labels_json() const LOCKS_EXCLUDED(mutex_);
  void clear_labels() LOCKS_EXCLUDED(mutex_);
  // Every acknowledgement recorded, oldest first: [{"box", "kind", "body"}].
  [[nodiscard]] nlohmann::json acks_json() const LOCKS_EXCLUDED(mutex_);
  void clear_acks() LOCKS_EXCLUDED(mutex_);

  // Every scan received, oldest first: [{"session_id", "cabinet_id", "code", "reading_id",
  // "answer", "credential"}]; a scan answered from an earlier one of the same reading id adds
  // "repeat": true.
  [[nodiscard]] nlohmann::json scans_json() const LOCKS_EXCLUDED(mutex_);
  void clear_scans() LOCKS_EXCLUDED(mutex_);
  // Forgets the sessions, the scans, the labels and the acknowledgements.
  void reset() LOCKS_EXCLUDED(mutex_);

 private:
  struct Reply {
    Answer answer;
    bool duplicate = false;
  };
  struct Session {
    ScanningSessionSetup setup;
    std::set<std::string, std::less<>> counted;
    std::map<std::string, Reply, std::less<>> answered;  // by reading id
  };
  struct Entry {
    ScanRecord record;
    bool repeat = false;
  };
  struct LabelRecord {
    std::string box;
    PrintKind kind;
    std::string delivery_id;
  };
  struct AckRecord {
    std::string box;
    PrintKind kind;
    nlohmann::json body;
  };
  void record_locked(ScanRecord record, bool repeat) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Where find_box() finds a box: its session and its index among the session's boxes.
  struct BoxPlace {
    std::string session_id;
    std::size_t index = 0;
  };
  [[nodiscard]] std::optional<BoxPlace> find_box_locked(std::string_view box_id,
                                                        std::int64_t cabinet_id) const
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable Mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_ GUARDED_BY(mutex_);
  std::vector<Entry> scans_ GUARDED_BY(mutex_);
  std::vector<LabelRecord> labels_ GUARDED_BY(mutex_);
  std::vector<AckRecord> acks_ GUARDED_BY(mutex_);
};

}  // namespace orvik::standin
