#pragma once

// Whether this Windows program runs under Wine, where some services are stand-ins: DPAPI seals with
// a key of no user, files keep no security descriptor, the TCP table names no owning process.
// Only tests ask; the program behaves the same either way.

namespace orvik::platform::windows {

[[nodiscard]] bool runs_under_wine();

}  // namespace orvik::platform::windows
