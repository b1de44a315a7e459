#pragma once

// Named threads. The full name (for example "orvik-gate-request") is kept for the trace log; the
// operating system gets a shortened one, because Linux allows 15 bytes.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace orvik {

// Starts a thread running `body` under `name` (empty: an unnamed thread, shown as "-" in the
// trace). Throws std::system_error when the thread cannot be started: the program has no way to go
// on without it.
[[nodiscard]] std::thread start_thread(std::string name, std::move_only_function<void()> body);

// Names the calling thread; the process's first thread calls it with "main".
void name_current_thread(std::string name);

// The calling thread's full name; empty for a thread that has none.
[[nodiscard]] const std::string& current_thread_name();

// The name handed to the operating system: the name without its "orvik-" prefix when it is too
// long, then cut to 15 bytes on a UTF-8 character boundary.
[[nodiscard]] std::string os_thread_name(std::string_view name);

}  // namespace orvik
