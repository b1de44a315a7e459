#pragma once

// Owned, named threads. Every thread of the program is a `std::jthread` held by whoever started it:
// its owner requests the stop and joins it (the jthread's destructor does both), so no thread
// outlives the objects it uses. What escapes a thread's body is traced and ends that thread only,
// never the process.

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace orvik {

// Starts a thread running `body` under `name` (empty: an unnamed thread, shown as "-" in the
// trace); the body that takes a stop token gets the thread's own. Throws std::system_error when the
// thread cannot be started.
[[nodiscard]] std::jthread start_thread(std::string name,
                                        std::move_only_function<void(std::stop_token)> body);
[[nodiscard]] std::jthread start_thread(std::string name, std::move_only_function<void()> body);

// Names the calling thread for the trace and the operating system; the process's first thread
// calls it with "main".
void name_current_thread(std::string name);

}  // namespace orvik
