#pragma once

// Waiting that a stop request cuts short: background loops pause with it, so that a program that
// ends never waits out a pause.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvik {

// Waits `duration` or until `stop` is requested; true when the stop was requested.
template <class Rep, class Period>
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
  return stop.stop_requested();
}

}  // namespace orvik
