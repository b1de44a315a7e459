// The sender "orvik-scanner": it delivers the outbox of the current workstation identity to the
// backend, oldest first and one reading at a time, and sweeps the watched scanning sessions: boxes
// that wait for a label get it printed, and a session that is finished, printed and delivered is
// forgotten. It never stops on an error: it shows it as the last error and tries again.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/stop_wait.hpp"
#include "common/text.hpp"
#include "scanner/fernet.hpp"
#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

constexpr std::size_t kRejectionCharacters = 500;
constexpr std::size_t kLastErrorCharacters = 300;

// The code of a stored token, or nullopt when it cannot be read on this computer (another key, a
// damaged token, a token stamped more than a minute ahead, text that is not UTF-8).
std::optional<std::string> decrypt_code(const OutboxKey& key, const std::string& token) {
  if (!is_valid_utf8(token)) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto code = fernet_decrypt(key, token, now, std::nullopt);
  if (!code || !is_valid_utf8(*code)) return std::nullopt;
  return std::move(*code);
}

bool is_spooled(const json& box) { return box.value("print_state", json()) == "spooled"; }

}  // namespace

void ScannerRuntime::set_last_error(std::string message) {
  MutexLock lock(last_error_mutex_);
  last_error_ = std::string(first_code_points(message, kLastErrorCharacters));
}

std::string ScannerRuntime::last_error() const {
  MutexLock lock(last_error_mutex_);
  return last_error_;
}

void ScannerRuntime::run_sender(const std::stop_token& stop) {
  std::chrono::milliseconds pause = kIdlePause;
  for (;;) {
    if (wait_unless_stopped(stop, pause) || stopping_.load()) return;
    pause = kIdlePause;
    const auto session = active_session();
    const auto current = identity();
    if (!current) {
      set_last_error(current.error().message);
      continue;
    }
    // Signed in with another certificate or contour: the session belongs to the one before.
    if (session && session->identity != *current) {
      if (auto stopped = stop_session(session.get()); !stopped) {
        set_last_error(stopped.error().message);
      }
      continue;
    }
    const Cycle cycle = deliver_one(*current);
    if (cycle.backend_unavailable) {
      // The backend being away is not the sender's failure; the reading waits for the next cycle.
      set_last_error({});
      continue;
    }
    std::optional<std::string> failure = cycle.failure;
    if (!cycle.skip_sweep) {
      bool sweep_due = true;
      {
        MutexLock lock(sweep_mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (cycle.delivered && last_sweep_ && now - *last_sweep_ < kSweepInterval) {
          sweep_due = false;
        } else {
          last_sweep_ = now;
        }
      }
      if (sweep_due) {
        if (auto swept = sweep_sessions(*current)) failure = std::move(swept);
      }
    }
    set_last_error(failure.value_or(std::string()));
    if (!failure && cycle.delivered) pause = kPauseAfterDelivery;
  }
}

ScannerRuntime::Cycle ScannerRuntime::deliver_one(const std::string& identity) {
  MutexLock delivery(delivery_mutex_);
  if (!delivery_store_) {
    auto opened = Connection::open(database_);
    if (!opened) return {.failure = opened.error().message, .skip_sweep = true};
    delivery_store_.emplace(std::move(*opened));
  }
  auto next = next_pending(*delivery_store_, identity);
  if (!next) {
    delivery_store_.reset();
    return {.failure = next.error().message, .skip_sweep = true};
  }
  if (!*next) return {};
  const PendingReading& reading = **next;

  std::string_view state = "rejected";
  std::string message(kUndecryptable);
  if (auto code = decrypt_code(key_, reading.token)) {
    const json scan{{"cabinet_id", reading.cabinet}, {"code", std::move(*code)}, {"reading_id", reading.id}};
    auto answer =
        backend_("POST", fmt::format("/api/scanning/sessions/{}/scan", reading.session), scan);
    if (answer) {
      state = "accepted";
      const bool repeated = answer->is_object() && answer->value("duplicate", json()) == true;
      message = repeated ? kScanRepeated : kScanAccepted;
    } else if (answer.error().kind == ScannerError::Kind::kRequest) {
      message = first_code_points(answer.error().message, kRejectionCharacters);
    } else {
      return {.backend_unavailable = true};
    }
  }
  if (auto settled = settle_reading(*delivery_store_, reading.id, state, message); !settled) {
    delivery_store_.reset();
    return {.failure = settled.error().message};
  }
  return {.delivered = true};
}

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
