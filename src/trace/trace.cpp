/*
 * Holds the process-wide trace sink with the time it was set, and formats and writes one line per
 * call from any thread.
 */
#include "trace/trace.hpp"

#include <atomic>

#include "common/thread_name.hpp"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

struct ActiveSink {
  std::shared_ptr<TraceSink> sink;
  Clock::time_point epoch;
};

std::atomic<bool> g_enabled{false};
// Swapped whole, so a line in flight keeps the sink it started with.
std::atomic<std::shared_ptr<const ActiveSink>> g_sink;

}  // namespace

void set_trace_sink(std::shared_ptr<TraceSink> sink) {
  const bool enabled = sink != nullptr;
  g_sink.store(enabled ? std::make_shared<const ActiveSink>(ActiveSink{std::move(sink), Clock::now()})
                       : nullptr);
  // The flag is stored after the sink. Switching off stores a null sink before clearing the flag,
  // so trace still checks for null after it sees the flag set.
  g_enabled.store(enabled, std::memory_order_release);
}

bool trace_enabled() { return g_enabled.load(std::memory_order_acquire); }

std::string format_trace_line(std::chrono::nanoseconds elapsed, std::string_view thread_name,
                              std::string_view message) {
  // Rounds to the nearest millisecond: 1,999,600,000 ns gives 2000 ms, which is printed as 2.000.
  const auto millis = (std::chrono::nanoseconds(elapsed).count() + 500'000) / 1'000'000;
  const std::string seconds = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  return fmt::format("{:>9} [{}] {}\n", seconds, thread_name.empty() ? "-" : thread_name, message);
}

void trace(std::string_view message) {
  if (!trace_enabled()) return;
  const std::shared_ptr<const ActiveSink> active = g_sink.load();
  if (!active) return;
  active->sink->write(format_trace_line(Clock::now() - active->epoch, current_thread_name(), message));
}

}  // namespace orvik
