#pragma once

// Named places where a test can make the program die as a power cut or a kill would: no destructor
// runs, nothing is flushed. Off unless start-up arms one by name (from ORVIK_FAULT_POINT); used to
// show that what the program keeps on disk is safe at every step of a lifecycle. A throwing fault
// point instead throws once, to show that a thread's work goes on after an exception.
// Thread contract: armed once at start-up, before other threads; checked from any thread.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik {

// Ends the process at once (exit code kFaultPointExit) when the armed fault point is `name`.
void fault_point(std::string_view name);

// Throws FaultPointError the first time it is reached while the armed fault point is `name`; later
// passes, and every pass while it is not armed, do nothing.
void throwing_fault_point(std::string_view name);

// Arms the fault point `name`; empty disarms. A throwing fault point armed again throws again.
void arm_fault_point(std::string name);

inline constexpr int kFaultPointExit = 86;

class FaultPointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvik
