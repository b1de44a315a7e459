/*
 * Keeps an Entry for each box key (identity, cabinet, box id) in an ordered map. The sweep asks
 * settled and waiting before an attempt, reports the outcome through succeeded or failed, and
 * prunes entries with forget and keep_sessions.
 */
#include "scanner/label_sweep_memory.hpp"

#include <algorithm>

namespace orvik::scanner {

bool LabelSweepMemory::settled(const Box& box) const {
  const auto found = boxes_.find(box);
  return found != boxes_.end() && found->second.settled;
}

std::optional<std::string> LabelSweepMemory::waiting(const Box& box, Clock::time_point now) const {
  const auto found = boxes_.find(box);
  // A zero wait means no failure yet or an acknowledged success, and it never holds a box back; at
  // exactly retry_at an attempt may start again.
  if (found == boxes_.end() || found->second.wait.count() == 0 || now >= found->second.retry_at) {
    return std::nullopt;
  }
  return found->second.failure;
}

void LabelSweepMemory::succeeded(const Box& box, std::string_view session, bool acknowledged) {
  if (!acknowledged) {
    boxes_.erase(box);
    return;
  }
  boxes_[box] = Entry{.settled = true, .session = std::string(session)};
}

void LabelSweepMemory::failed(const Box& box, std::string_view session, Clock::time_point now,
                              std::string message, bool acknowledged) {
  Entry& entry = boxes_[box];
  entry.session = session;
  entry.settled = entry.settled || acknowledged;
  // The waits run 500, 1000, … 32000 ms; the next doubling, 64000, is cut to 60000 and stays
  // there.
  entry.wait =
      entry.wait.count() == 0 ? kLabelRetryFirst : std::min(entry.wait * 2, kLabelRetryLongest);
  entry.retry_at = now + entry.wait;
  entry.failure = std::move(message);
}

void LabelSweepMemory::forget(const Box& box) { boxes_.erase(box); }

void LabelSweepMemory::keep_sessions(
    std::string_view identity, const std::vector<std::pair<std::int64_t, std::string>>& watched) {
  std::erase_if(boxes_, [&](const auto& remembered) {
    const auto& [box, entry] = remembered;
    // Matches the session of the box's last attempt, which is kept in the entry and not in the
    // key.
    return box.identity == identity &&
           std::ranges::find(watched, std::pair(box.cabinet, entry.session)) == watched.end();
  });
}

}  // namespace orvik::scanner
