#pragma once

// The CPU time this process has used, in all and by thread name, read from the operating system.

#include <map>
#include <string>

namespace orvik::bench {

// User and system CPU time of the whole process (every thread, ended ones included), in seconds.
[[nodiscard]] double process_cpu_seconds();

// User and system CPU time of each running thread of the process, in seconds, summed by thread
// name (threads left unnamed carry the program's name). Counted in clock ticks (10 ms here).
[[nodiscard]] std::map<std::string, double> thread_cpu_seconds();

}  // namespace orvik::bench
