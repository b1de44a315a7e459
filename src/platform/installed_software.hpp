#pragma once

// The software installed on the workstation, read without changing anything: the services the
// system knows and the programs installed. The remote diagnostics pick the fiscal-equipment
// components out of these lists. On Linux the services are systemd's units (their unit files) and
// the programs dpkg's packages (its status database).
// Thread contract: implementations are stateless; any thread may call them at any time.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

struct InstalledService {
  std::string name;          // the service's own name (Linux: the unit name without ".service")
  std::string display_name;  // the description the system shows
  std::string state;         // Linux: "running", "stopped", or "unknown" without a service manager
  std::string start_mode;    // Linux: "enabled", "disabled", "static" or "masked"
  friend bool operator==(const InstalledService&, const InstalledService&) = default;
};

struct InstalledProgram {
  std::string name;  // Linux: the package name
  std::string version;
  std::string publisher;  // Linux: the maintainer
  // Linux: the package's synopsis, the package's name for people; empty on Windows, where the
  // display name is that name.
  std::string summary;
  friend bool operator==(const InstalledProgram&, const InstalledProgram&) = default;
};

// The programs read. A place that cannot be read (a Windows uninstall key, dpkg's database) says
// why in `error` and loses only its own entries: those of the places that could be read stay.
struct ProgramList {
  std::vector<InstalledProgram> programs;
  std::string error;  // empty when every place was read
  friend bool operator==(const ProgramList&, const ProgramList&) = default;
};

class InstalledSoftware {
 public:
  InstalledSoftware() = default;
  virtual ~InstalledSoftware() = default;
  InstalledSoftware(const InstalledSoftware&) = delete;
  InstalledSoftware& operator=(const InstalledSoftware&) = delete;

  // The operating system the lists come from: "Linux", "Windows".
  [[nodiscard]] virtual std::string_view platform_name() const = 0;

  // Every service, in the order the system lists them; the error says why they could not be read.
  [[nodiscard]] virtual std::expected<std::vector<InstalledService>, std::string> services()
      const = 0;
  // Every installed program, in the order the system lists them, with what could not be read.
  [[nodiscard]] virtual ProgramList programs() const = 0;

  [[nodiscard]] static const InstalledSoftware& system();
};

}  // namespace orvik::platform
