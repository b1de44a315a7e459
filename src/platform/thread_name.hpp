#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvik::platform {

// Gives the calling thread a name that debuggers and process listings show. `name` fits the
// platform's limit (15 bytes on Linux); failures are ignored.
void set_os_thread_name(std::string_view name);

// How many threads this process runs now; none when the platform cannot tell.
[[nodiscard]] std::optional<std::size_t> process_thread_count();

}  // namespace orvik::platform
