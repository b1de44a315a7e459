#pragma once

#include <string_view>

namespace orvik::platform {

// Gives the calling thread a name that debuggers and process listings show. `name` fits the
// platform's limit (15 bytes on Linux); failures are ignored.
void set_os_thread_name(std::string_view name);

}  // namespace orvik::platform
