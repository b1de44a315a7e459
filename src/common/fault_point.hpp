#pragma once

// Named places where a test can make the program die as a power cut or a kill would: no destructor
// runs, nothing is flushed. Off unless start-up arms one by name (from ORVIK_FAULT_POINT); used to
// show that what the program keeps on disk is safe at every step of a lifecycle.
// Thread contract: armed once at start-up, before other threads; checked from any thread.

#include <string>
#include <string_view>

namespace orvik {

// Ends the process at once (exit code kFaultPointExit) when the armed fault point is `name`.
void fault_point(std::string_view name);

// Arms the fault point `name`; empty disarms.
void arm_fault_point(std::string name);

inline constexpr int kFaultPointExit = 86;

}  // namespace orvik
