#pragma once

// What the operating system tells about another process while it runs: its resident memory, its
// threads, its open descriptors and the CPU time it has used.

#include <optional>

namespace orvik::bench {

struct ProcessFigures {
  long resident_kib = 0;  // VmRSS
  long threads = 0;
  long descriptors = 0;
  double cpu_seconds = 0;  // user and system time of all its threads
};

// None when the process is gone or a figure cannot be read.
[[nodiscard]] std::optional<ProcessFigures> process_figures(int pid);

}  // namespace orvik::bench
