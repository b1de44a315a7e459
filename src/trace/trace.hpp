#pragma once

// The optional trace log. When ORVIK_TRACE_FILE holds an absolute path (read once, at the first
// call), every call appends one line "   12.345 [thread] message" to that file; otherwise a call
// costs one check of a flag. Messages are short fixed phrases: never a body, a query string, a
// token or a scanned code. Thread contract: any thread may call `trace`; each line is one append,
// so lines never mix.

#include <chrono>
#include <string>
#include <string_view>

namespace orvik {

void trace(std::string_view message);

// One trace line: the seconds since the trace epoch with three decimals right-aligned in nine
// characters, the thread name in brackets ("-" when the thread has none), the message and a line
// feed.
[[nodiscard]] std::string format_trace_line(std::chrono::nanoseconds elapsed,
                                            std::string_view thread_name, std::string_view message);

}  // namespace orvik
