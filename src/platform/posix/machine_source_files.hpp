#pragma once

// The Linux machine source over given machine-id files, for tests; MachineSource::system() is the
// same source over /etc/machine-id, then /var/lib/dbus/machine-id.

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/machine_source.hpp"

namespace orvik::platform {

// The installation id is the first of `id_files` that holds a machine id (32 hexadecimal digits,
// not all zeros, blanks around them ignored); a missing, empty, uninitialised or otherwise
// malformed file passes to the next.
[[nodiscard]] std::unique_ptr<MachineSource> make_machine_source(
    std::vector<std::filesystem::path> id_files);

}  // namespace orvik::platform
