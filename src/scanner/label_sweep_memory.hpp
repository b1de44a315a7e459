#pragma once

// What the session sweep remembers of each box's label while the program runs: whether the backend
// has accepted the acknowledgement of its print ('spooled', or 'uncertain' for a label that may
// have come out), after which the sweep leaves the box alone for the rest of the run; and, after an
// attempt that failed, when the next may start and why the last one failed. The wait after a
// failure doubles from kLabelRetryFirst to kLabelRetryLongest and ends with the next success.
// Nothing of it is stored: a new run starts afresh, so each acknowledgement is sent again once.
// Thread contract: not shared; the sender thread alone uses it.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::scanner {

inline constexpr std::chrono::milliseconds kLabelRetryFirst{500};
inline constexpr std::chrono::milliseconds kLabelRetryLongest{60'000};

class LabelSweepMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // A box's ordinary print, as the workstation identity and cabinet it is made under see it.
  struct Box {
    std::string identity;
    std::int64_t cabinet = 0;
    std::string id;
    friend auto operator<=>(const Box&, const Box&) = default;
  };

  // Whether the backend has taken the box's acknowledgement in this run.
  [[nodiscard]] bool settled(const Box& box) const;
  // The failure that keeps the box waiting at `now`; nullopt when an attempt may start.
  [[nodiscard]] std::optional<std::string> waiting(const Box& box, Clock::time_point now) const;

  // An attempt for a box of session `session` succeeded; `acknowledged`: the backend took its
  // acknowledgement.
  void succeeded(const Box& box, std::string_view session, bool acknowledged);
  // An attempt failed with `message` at `now`; it may still have had its acknowledgement taken
  // (a printer failure reported as uncertain), which settles the box all the same.
  void failed(const Box& box, std::string_view session, Clock::time_point now, std::string message,
              bool acknowledged);
  // The box needs no more watching (the backend has it spooled).
  void forget(const Box& box);
  // Forgets the boxes of `identity` whose session is not among `watched` (cabinet, session id):
  // the sessions no longer watched.
  void keep_sessions(std::string_view identity,
                     const std::vector<std::pair<std::int64_t, std::string>>& watched);

  [[nodiscard]] std::size_t size() const { return boxes_.size(); }

 private:
  struct Entry {
    bool settled = false;
    std::chrono::milliseconds wait{0};  // after the last failure; zero: none
    Clock::time_point retry_at{};
    std::string failure;
    std::string session;  // of the last attempt
  };
  std::map<Box, Entry> boxes_;
};

}  // namespace orvik::scanner
