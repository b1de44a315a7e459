/*
 * Returns the build's version and backend origin as views of the build-time macros.
 */
#include "app/version.hpp"

namespace orvik::app {

std::string_view program_version() { return ORVIK_VERSION; }

std::string_view built_in_backend_origin() { return ORVIK_DEFAULT_BACKEND_ORIGIN; }

}  // namespace orvik::app
