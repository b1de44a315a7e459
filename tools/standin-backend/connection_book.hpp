#pragma once

// The stand-in's TCP connections as the control API sees them: how many were accepted (each gets
// the next serial number, from 1, for as long as the stand-in runs), and how long a kept connection
// may wait idle for its next request before the stand-in closes it.
// Thread contract: all members may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvik::standin {

class ConnectionBook {
 public:
  // The longest idle limit the control API takes: ten minutes.
  static constexpr std::chrono::milliseconds kLongestIdleLimit{600'000};

  ConnectionBook() = default;
  ConnectionBook(const ConnectionBook&) = delete;
  ConnectionBook& operator=(const ConnectionBook&) = delete;

  // Counts a connection just accepted; its serial number.
  [[nodiscard]] std::uint64_t count_accepted() { return accepted_.fetch_add(1) + 1; }
  [[nodiscard]] std::uint64_t accepted() const { return accepted_.load(); }

  // How long a connection waits for its next request before it is closed, taken when an answer
  // goes out; none: the server's own keep-alive time.
  [[nodiscard]] std::optional<std::chrono::milliseconds> idle_limit() const {
    const auto limit = idle_limit_ms_.load();
    if (limit == 0) return std::nullopt;
    return std::chrono::milliseconds(limit);
  }
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit) {
    idle_limit_ms_.store(limit ? static_cast<std::uint64_t>(limit->count()) : 0);
  }

 private:
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> idle_limit_ms_{0};  // 0: none
};

}  // namespace orvik::standin
