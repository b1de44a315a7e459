#pragma once

// The automation runtime of COM: objects created by ProgID (CLSIDFromProgID, then CoCreateInstance
// in process or as a local server, asking for IDispatch) and reached late-bound through
// IDispatch: names resolved with GetIDsOfNames in the user's locale, arguments passed in reverse
// order, puts with the named argument DISPID_PROPERTYPUT. COM is started on a thread, single-
// threaded apartment, before its first object.
// Thread contract: any thread may create objects; each object stays on the thread that made it.

#include "platform/automation.hpp"

namespace orvik::platform::win {

[[nodiscard]] const AutomationRuntime& com_automation();

}  // namespace orvik::platform::win
