#pragma once

// The backend's side of the workstation diagnostics: the heartbeats the workstation posts, the
// diagnostic jobs handed out to its long-polled requests in the order they were queued, and the
// results it posts back.
// Thread contract: all members may be called from any thread at once. next_job() blocks its caller
// (a connection thread) until a job is queued, the hold time passes, the client leaves or stop()
// is called.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex.hpp"

namespace orvik::standin {

inline constexpr std::chrono::milliseconds kDesktopHold{30'000};

class DesktopDesk {
 public:
  DesktopDesk() = default;
  DesktopDesk(const DesktopDesk&) = delete;
  DesktopDesk& operator=(const DesktopDesk&) = delete;

  void record_heartbeat(nlohmann::json body) LOCKS_EXCLUDED(mutex_);

  // The text of the next queued job, or {"type": "none"} when none comes within the hold time,
  // the desk stops or `client_left` (when given) says that the client has gone; a job is taken
  // only while the client is there.
  [[nodiscard]] std::string next_job(const std::function<bool()>& client_left)
      LOCKS_EXCLUDED(mutex_);

  // Queues `text` (JSON, answered exactly as given) for a later poll. The job's position among
  // the jobs not yet handed out, 1 for the next one.
  [[nodiscard]] std::size_t queue(std::string text) LOCKS_EXCLUDED(mutex_);

  void record_result(nlohmann::json body) LOCKS_EXCLUDED(mutex_);

  // Every heartbeat and every result received, oldest first, as sent.
  [[nodiscard]] nlohmann::json heartbeats_json() const LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] nlohmann::json results_json() const LOCKS_EXCLUDED(mutex_);
  // {"heartbeats", "polls" (served, held or not), "held" (now), "queued" (not yet handed out),
  // "results", "hold_ms"}.
  [[nodiscard]] nlohmann::json state_json() const LOCKS_EXCLUDED(mutex_);

  // How long a poll is held without a job; `hold` is between 1 ms and kDesktopHold.
  void set_hold(std::chrono::milliseconds hold) LOCKS_EXCLUDED(mutex_);
  // Forgets heartbeats, jobs, results and counts, and holds polls for the full time again. Polls
  // held now stay held.
  void reset() LOCKS_EXCLUDED(mutex_);
  // Answers every held and later poll at once, so that the server can stop.
  void stop() LOCKS_EXCLUDED(mutex_);

 private:
  using Clock = std::chrono::steady_clock;

  mutable Mutex mutex_;
  CondVar changed_{mutex_};  // signalled when a job is queued and on stop
  std::vector<nlohmann::json> heartbeats_ GUARDED_BY(mutex_);
  std::deque<std::string> pending_ GUARDED_BY(mutex_);
  std::vector<nlohmann::json> results_ GUARDED_BY(mutex_);
  std::chrono::milliseconds hold_ GUARDED_BY(mutex_) = kDesktopHold;
  std::uint64_t polls_ GUARDED_BY(mutex_) = 0;
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvik::standin
