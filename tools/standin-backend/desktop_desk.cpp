#include "desktop_desk.hpp"

#include <algorithm>
#include <optional>

namespace orvik::standin {
namespace {

// How often a held poll looks whether its client is still there.
constexpr std::chrono::milliseconds kClientLook{200};

}  // namespace

void DesktopDesk::record_heartbeat(nlohmann::json body) {
  MutexLock lock(mutex_);
  heartbeats_.push_back(std::move(body));
}

std::string DesktopDesk::next_job(const std::function<bool()>& client_left) {
  Clock::time_point deadline;
  {
    MutexLock lock(mutex_);
    ++polls_;
    ++held_;
    deadline = Clock::now() + hold_;
  }
  std::optional<std::string> job;
  for (;;) {
    {
      MutexLock lock(mutex_);
      const auto look = std::min(deadline, Clock::now() + kClientLook);
      while (!stopping_ && pending_.empty() && Clock::now() < look) {
        (void)changed_.wait_for(look - Clock::now());
      }
      if (stopping_ || (pending_.empty() && Clock::now() >= deadline)) break;
    }
    // A client that gave up must not take a job with it. The look at its socket is a system call,
    // made without the lock; the job is taken under the lock again only if one is still there.
    if (client_left && client_left()) break;
    MutexLock lock(mutex_);
    if (!pending_.empty()) {
      job = std::move(pending_.front());
      pending_.pop_front();
      break;
    }
  }
  MutexLock lock(mutex_);
  --held_;
  return job.value_or(R"({"type":"none"})");
}

std::size_t DesktopDesk::queue(std::string text) {
  MutexLock lock(mutex_);
  pending_.push_back(std::move(text));
  changed_.signal_all();
  return pending_.size();
}

void DesktopDesk::record_result(nlohmann::json body) {
  MutexLock lock(mutex_);
  results_.push_back(std::move(body));
}

nlohmann::json DesktopDesk::heartbeats_json() const {
  MutexLock lock(mutex_);
  return heartbeats_;
}

nlohmann::json DesktopDesk::results_json() const {
  MutexLock lock(mutex_);
  return results_;
}

nlohmann::json DesktopDesk::state_json() const {
  MutexLock lock(mutex_);
  return {{"heartbeats", heartbeats_.size()},
          {"polls", polls_},
          {"held", held_},
          {"queued", pending_.size()},
          {"results", results_.size()},
          {"hold_ms", hold_.count()}};
}

void DesktopDesk::set_hold(std::chrono::milliseconds hold) {
  MutexLock lock(mutex_);
  hold_ = std::clamp(hold, std::chrono::milliseconds(1), kDesktopHold);
}

void DesktopDesk::reset() {
  MutexLock lock(mutex_);
  heartbeats_.clear();
  pending_.clear();
  results_.clear();
  hold_ = kDesktopHold;
  polls_ = 0;
}

void DesktopDesk::stop() {
  MutexLock lock(mutex_);
  stopping_ = true;
  changed_.signal_all();
}

}  // namespace orvik::standin
