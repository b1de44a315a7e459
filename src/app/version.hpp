#pragma once

#include <string_view>

namespace orvik::app {

// The program's version, as the trace and the backend see it.
[[nodiscard]] std::string_view program_version();

// The backend origin the build carries (a build setting); empty when the build has none.
[[nodiscard]] std::string_view built_in_backend_origin();

// Used in place of an empty built-in origin: where the stand-in backend listens by default.
inline constexpr std::string_view kFallbackBackendOrigin = "http://127.0.0.1:5173";

}  // namespace orvik::app
