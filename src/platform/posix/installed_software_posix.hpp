#pragma once

// The Linux reading of the installed software over given folders and files, for tests that set up
// a machine of their own; InstalledSoftware::system() reads the system's.
//
// Services are systemd's service units: the files "NAME.service" of the unit folders, an earlier
// folder hiding a later one's file of the same name. The description is the [Unit] section's
// "Description="; the start mode is "masked" for a unit file that is empty or a link to /dev/null,
// "enabled" when a "*.wants" or "*.requires" folder of a unit folder links the unit, "static"
// without an [Install] section that names a target or alias, else "disabled". The state is
// "running" while the unit has its control group in one of the control-group folders, "stopped"
// when it has none there, and "unknown" when none of those folders exists (no service manager).
// Programs are the packages of dpkg's status database that are installed (or half so), with their
// version, maintainer and synopsis. Nothing is run and nothing is written.

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/installed_software.hpp"

namespace orvik::platform {

struct SoftwareSources {
  // Highest precedence first.
  std::vector<std::filesystem::path> unit_folders = {"/etc/systemd/system", "/run/systemd/system",
                                                     "/lib/systemd/system",
                                                     "/usr/lib/systemd/system"};
  // Where systemd keeps the control groups of the running system services (cgroup v2, then v1).
  std::vector<std::filesystem::path> control_group_folders = {
      "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup/systemd/system.slice"};
  std::filesystem::path package_status = "/var/lib/dpkg/status";
};

[[nodiscard]] std::unique_ptr<InstalledSoftware> make_installed_software(SoftwareSources sources);

}  // namespace orvik::platform
