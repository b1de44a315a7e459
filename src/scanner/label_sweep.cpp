// The sender's session sweep: every scanning session the workstation watches is read from the
// backend; boxes that wait for a label get it printed, and a session that is finished, printed and
// delivered is forgotten. What the sweep remembers of each box in this run (label_sweep_memory.hpp)
// keeps it from repeating an acknowledgement the backend has taken, and spaces out the attempts of
// a box whose label keeps failing, so that a box that cannot be printed does not fetch its label
// on every sweep.

#include <algorithm>

#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

bool is_spooled(const json& box) { return box.value("print_state", json()) == "spooled"; }

bool waits_for_label(const json& box) {
  const json state = box.value("state", json());
  return (state == "awaiting_label" || state == "done") && !is_spooled(box);
}

}  // namespace

std::optional<std::string> ScannerRuntime::sweep_box(const ScanSession& job, const json& box,
                                                     std::optional<std::string>& waiting) {
  if (!box.is_object()) return std::nullopt;
  const LabelSweepMemory::Box remembered{
      .identity = job.identity, .cabinet = job.cabinet, .id = settings_text(box, "id")};
  if (is_spooled(box)) {
    label_memory_.forget(remembered);  // the backend has it: nothing more to send
    return std::nullopt;
  }
  if (!waits_for_label(box) || label_memory_.settled(remembered)) return std::nullopt;
  const auto now = LabelSweepMemory::Clock::now();
  if (auto failure = label_memory_.waiting(remembered, now)) {
    if (!waiting) waiting = std::move(failure);
    return std::nullopt;
  }
  auto attempt = attempt_label(job, remembered.id, std::nullopt);
  if (attempt.result) {
    label_memory_.succeeded(remembered, job.id, attempt.acknowledged);
    return std::nullopt;
  }
  label_memory_.failed(remembered, job.id, now, attempt.result.error().message,
                       attempt.acknowledged);
  return attempt.result.error().message;
}

std::optional<std::string> ScannerRuntime::sweep_sessions(const std::string& identity) {
  auto sessions = watched_sessions(database_, identity);
  if (!sessions) return sessions.error().message;
  label_memory_.keep_sessions(identity, *sessions);
  // A box still waiting after a failed attempt: its failure is the sweep's, unless a new one ends
  // the sweep first.
  std::optional<std::string> waiting;
  for (const auto& [cabinet, id] : *sessions) {
    const auto again = this->identity();
    if (!again) return again.error().message;
    if (*again != identity) return waiting;
    auto status = fetch_session_status(backend_, id, cabinet);
    if (!status) return status.error().message;
    json boxes = status->is_object() ? status->value("boxes", json()) : json();
    if (!boxes.is_array()) boxes = json::array();

    const ScanSession job{.id = id, .identity = identity, .cabinet = cabinet};
    for (const json& box : boxes) {
      if (auto failure = sweep_box(job, box, waiting)) return failure;
    }
    // Finished: every box done, and spooled as the backend says, or acknowledged in this run as
    // spooled or as uncertain (a label that may have come out is never printed again here; only
    // a reprint, which needs no watching, prints it once more).
    const auto remembered = [&](const json& box) {
      return LabelSweepMemory::Box{
          .identity = identity, .cabinet = cabinet, .id = settings_text(box, "id")};
    };
    const bool finished = std::ranges::all_of(boxes, [&](const json& box) {
      return box.is_object() && box.value("state", json()) == "done" &&
             (is_spooled(box) || label_memory_.settled(remembered(box)));
    });
    if (!finished) continue;
    MutexLock intake(intake_mutex_);
    const auto active = active_session();
    const bool is_active =
        active && active->cabinet == cabinet && active->id == id && active->identity == identity;
    if (!is_active) {
      // Its boxes leave the memory at the next sweep, once the session is no longer watched (it
      // stays while a reading of it is pending).
      if (auto forgotten = stop_watching(database_, job); !forgotten) {
        return forgotten.error().message;
      }
    }
  }
  return waiting;
}

}  // namespace orvik::scanner
