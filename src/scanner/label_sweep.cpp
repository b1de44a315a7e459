// The sender's session sweep: every scanning session the workstation watches is read from the
// backend; boxes that wait for a label get it printed, and a session that is finished, printed and
// delivered is forgotten.

#include <algorithm>

#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

bool is_spooled(const json& box) { return box.value("print_state", json()) == "spooled"; }

}  // namespace

std::optional<std::string> ScannerRuntime::sweep_sessions(const std::string& identity) {
  auto sessions = watched_sessions(database_, identity);
  if (!sessions) return sessions.error().message;
  for (const auto& [cabinet, id] : *sessions) {
    const auto again = this->identity();
    if (!again) return again.error().message;
    if (*again != identity) return std::nullopt;
    auto status = fetch_session_status(backend_, id, cabinet);
    if (!status) return status.error().message;
    json boxes = status->is_object() ? status->value("boxes", json()) : json();
    if (!boxes.is_array()) boxes = json::array();

    const ScanSession job{.id = id, .identity = identity, .cabinet = cabinet};
    for (const json& box : boxes) {
      if (!box.is_object()) continue;
      const json state = box.value("state", json());
      if ((state == "awaiting_label" || state == "done") && !is_spooled(box)) {
        if (auto printed = print_box_label(job, settings_text(box, "id"), std::nullopt); !printed) {
          return printed.error().message;
        }
      }
    }
    const bool finished = std::ranges::all_of(boxes, [](const json& box) {
      return box.is_object() && box.value("state", json()) == "done" && is_spooled(box);
    });
    if (!finished) continue;
    MutexLock intake(intake_mutex_);
    const auto active = active_session();
    const bool is_active = active && active->cabinet == cabinet && active->id == id &&
                           active->identity == identity;
    if (!is_active) {
      if (auto forgotten = stop_watching(database_, job); !forgotten) {
        return forgotten.error().message;
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvik::scanner
