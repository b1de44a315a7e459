// The sender "orvik-scanner": it delivers the outbox of the current workstation identity to the
// backend, oldest first and one reading at a time, and sweeps the watched scanning sessions
// (label_sweep.cpp). It never stops on an error: it shows it as the last error and tries again.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/fault_point.hpp"
#include "common/stop_wait.hpp"
#include "common/text.hpp"
#include "scanner/fernet.hpp"
#include "scanner/identity.hpp"
#include "scanner/runtime.hpp"
#include "scanner/settings.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

constexpr std::size_t kRejectionCharacters = 500;
constexpr std::size_t kLastErrorCharacters = 300;

// The code of a stored token, or nullopt when it can never be read on this computer: another key
// or an altered token (the HMAC fails), a token that is not one, text that is not UTF-8. The
// timestamp is not compared with the clock: the outbox's own tokens are vouched for by their HMAC,
// and a clock that was ahead when a scan was stored and has been set back since must not lose it.
std::optional<std::string> decrypt_code(const OutboxKey& key, const std::string& token) {
  if (!is_valid_utf8(token)) return std::nullopt;
  auto code = fernet_decrypt_untimed(key, token);
  if (!code || !is_valid_utf8(*code)) return std::nullopt;
  return std::move(*code);
}

// An explained refusal of the scan (400, 404, 409, 422): the backend has answered for it.
bool is_explained(const http::BackendError& error) {
  return error.kind == http::BackendError::Kind::kHttpStatus &&
         (error.status == 400 || error.status == 404 || error.status == 409 || error.status == 422);
}

// The operator's text for a post the backend answered unusably.
std::string refusal_reason(const http::BackendError& error) {
  if (error.kind == http::BackendError::Kind::kInvalid) {
    return fmt::format(fmt::runtime(kSavedForRetry), error.message);
  }
  const bool login = error.status == 401 || error.status == 403;
  return fmt::format(fmt::runtime(login ? kLoginRefused : kScanRefusedStatus), error.status);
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
    // A cycle that throws ends that cycle, not the sender: the next one tries again. The
    // exception's text is not traced: it may quote what the cycle was working on.
    try {
      pause = sender_cycle();
    } catch (...) {
      trace("sender cycle failed by an exception; the sender goes on");
      {
        MutexLock delivery(delivery_mutex_);
        delivery_store_.reset();
      }
      set_last_error(std::string(kSenderCycleFailed));
    }
  }
}

std::chrono::milliseconds ScannerRuntime::sender_cycle() {
  const auto session = active_session();
  const auto current = compute_identity(login_(false).status);
  if (!current) {
    set_last_error(current.error().message);
    return kIdlePause;
  }
  // Signed in with another certificate or contour: the session belongs to the one before.
  if (session && session->identity != *current) {
    if (auto stopped = stop_session(session.get()); !stopped) {
      set_last_error(stopped.error().message);
    }
    return kIdlePause;
  }
  const Cycle cycle = deliver_one(*current);
  if (cycle.backend_unavailable) {
    // The backend being away is not the sender's failure, until it has refused the reading
    // several times in a row; the reading waits.
    set_last_error(cycle.failure.value_or(std::string()));
    return kIdlePause;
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
  return !failure && cycle.delivered ? kPauseAfterDelivery : kIdlePause;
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
  // Delivery is in order: while the backend's refusals last, the oldest reading waits, and with
  // it every later one.
  if (refusals_.in_a_row > 0 && std::chrono::steady_clock::now() < refusals_.next_post) {
    Cycle waiting{.backend_unavailable = true};
    if (refusals_.in_a_row >= kRefusalsShown) waiting.failure = refusals_.reason;
    return waiting;
  }
  throwing_fault_point("scanner:cycle");

  std::string_view state = "rejected";
  std::string message(kUndecryptable);
  if (auto code = decrypt_code(key_, reading.token)) {
    // The token the reading goes out with, from one look at the login together with the identity
    // it belongs to: signed in with another certificate since, the reading waits for its own.
    const LoginSnapshot login = login_(true);
    if (compute_identity(login.status) != identity) return {.skip_sweep = true};
    if (!login.bearer_token) return refused(login.bearer_token.error(), "no token");
    const json scan{
        {"cabinet_id", reading.cabinet}, {"code", std::move(*code)}, {"reading_id", reading.id}};
    auto answer = post_as_(fmt::format("/api/scanning/sessions/{}/scan", reading.session), scan,
                           *login.bearer_token);
    if (answer) {
      state = "accepted";
      const bool repeated = answer->is_object() && answer->value("duplicate", json()) == true;
      message = repeated ? kScanRepeated : kScanAccepted;
    } else if (is_explained(answer.error())) {
      message = first_code_points(scanner_error_of(answer.error()).message, kRejectionCharacters);
    } else if (answer.error().kind == http::BackendError::Kind::kTransport) {
      // No answer at all: tried again in the next cycle.
      return {.backend_unavailable = true};
    } else {
      return refused(refusal_reason(answer.error()), answer.error().text());
    }
  }
  // The backend has answered for the reading (or its token can never be read): its content goes.
  refusals_ = {};
  if (auto settled = settle_reading(*delivery_store_, reading.id, state, message); !settled) {
    delivery_store_.reset();
    return {.failure = settled.error().message};
  }
  return {.delivered = true};
}

ScannerRuntime::Cycle ScannerRuntime::refused(std::string reason, std::string_view what) {
  const int in_a_row = ++refusals_.in_a_row;
  const auto back_off = std::min<std::chrono::milliseconds>(
      kLongestBackOff, kFirstBackOff * (std::int64_t{1} << std::min(in_a_row - 1, 16)));
  refusals_.next_post = std::chrono::steady_clock::now() + back_off;
  refusals_.reason = std::move(reason);
  trace("scan delivery refused ({}), {} in a row; next try in {} ms", what, in_a_row,
        back_off.count());
  Cycle cycle{.backend_unavailable = true};
  if (in_a_row >= kRefusalsShown) cycle.failure = refusals_.reason;
  return cycle;
}

}  // namespace orvik::scanner
