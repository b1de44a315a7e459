#pragma once

// The raw values a machine identity is derived from.
// Thread contract: implementations are stateless and safe from any thread.

#include <optional>
#include <string>

namespace orvik::platform {

class Environment;

class MachineSource {
 public:
  MachineSource() = default;
  virtual ~MachineSource() = default;
  MachineSource(const MachineSource&) = delete;
  MachineSource& operator=(const MachineSource&) = delete;

  // A value unique to this installation of the operating system (Linux: the machine id), non-empty;
  // nullopt when unavailable.
  [[nodiscard]] virtual std::optional<std::string> installation_id() const = 0;

  // The computer's name (COMPUTERNAME when set and non-empty, else the host name); nullopt when
  // unavailable.
  [[nodiscard]] virtual std::optional<std::string> computer_name(
      const Environment& environment) const = 0;

  [[nodiscard]] static const MachineSource& system();
};

}  // namespace orvik::platform
