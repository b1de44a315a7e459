#pragma once

// The operating system's requests to end the program (SIGTERM and SIGINT on Linux) turned into a
// call on an ordinary thread, so that the program ends in order instead of being cut off.
// Thread contract: one watch per process at a time; create and destroy it on one thread.

#include <functional>
#include <memory>

namespace orvik::platform {

class StopSignalWatch {
 public:
  StopSignalWatch() = default;
  virtual ~StopSignalWatch() = default;  // ends the watch; the signals get their defaults back
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
};

// Calls `on_stop` on the watch's own thread at every stop request that arrives while the watch
// lives. None when the watch cannot be set up (the signals then keep their default action).
[[nodiscard]] std::unique_ptr<StopSignalWatch> watch_stop_signals(std::function<void()> on_stop);

}  // namespace orvik::platform
