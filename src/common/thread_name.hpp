#pragma once

// Thread names. The full name (for example "orvik-gate-request") is kept for the trace log; the
// operating system gets a shortened one, because Linux allows 15 bytes. Threads are started and
// named by `start_thread` (platform/thread.hpp).

#include <string>
#include <string_view>

namespace orvik {

// Records the calling thread's full name (empty: none); the operating system is not told.
void set_current_thread_name(std::string name);

// The calling thread's full name; empty for a thread that has none.
[[nodiscard]] const std::string& current_thread_name();

// The name handed to the operating system: the name without its "orvik-" prefix when it is too
// long, then cut to 15 bytes on a UTF-8 character boundary.
[[nodiscard]] std::string os_thread_name(std::string_view name);

}  // namespace orvik
