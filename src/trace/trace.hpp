#pragma once

// The optional trace log. Start-up switches it on with a sink (the program's is the file that
// ORVIK_TRACE_FILE names); until then, and when it is off, a call costs one check of a flag and
// formats nothing. Each call writes one line "   12.345 [thread] message". Messages are short fixed
// phrases: never a body, a query string, a token or a scanned code. Thread contract: any thread may
// call `trace`; the sink gets whole lines, one at a time from each thread.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvik {

// Where trace lines go. Thread contract: `write` is called from any thread at the same time.
class TraceSink {
 public:
  TraceSink() = default;
  virtual ~TraceSink() = default;
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;

  virtual void write(std::string_view line) = 0;
};

// Sends every later line to `sink` (none: the log is off) and starts counting its seconds from now.
void set_trace_sink(std::shared_ptr<TraceSink> sink);

[[nodiscard]] bool trace_enabled();

void trace(std::string_view message);

// Formats the message only when the log is on.
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  if (trace_enabled()) trace(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// One trace line: the seconds since the trace epoch with three decimals right-aligned in nine
// characters, the thread name in brackets ("-" when the thread has none), the message and a line
// feed.
[[nodiscard]] std::string format_trace_line(std::chrono::nanoseconds elapsed,
                                            std::string_view thread_name, std::string_view message);

}  // namespace orvik
