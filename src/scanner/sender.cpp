// The sender "orvik-scanner": it delivers the outbox of the current workstation identity to the
// backend, oldest first and one reading at a time, and sweeps the watched scanning sessions
// (label_sweep.cpp). It never stops on an error: it shows it as the last error and tries again.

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

}  // namespace orvik::scanner
