/*
 * Takes the installation id, else the computer name, prefixes it and hashes it into the
 * workstation identity; the form without arguments uses the system's sources.
 */
#include "app/machine_identity.hpp"

#include "common/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/machine_source.hpp"

namespace orvik::app {

std::expected<std::string, std::string> machine_identity(const platform::MachineSource& source,
                                                         const platform::Environment& environment) {
  auto value = source.installation_id();
  // An empty installation id counts as missing, the same as an absent one.
  if (!value || value->empty()) value = source.computer_name(environment);
  // An empty or absent computer name as well leaves no source, so the call fails.
  if (!value || value->empty()) return std::unexpected(std::string(kMachineIdentityUnavailable));
  return sha256_hex("orvik-device-v1:" + *value);
}

std::expected<std::string, std::string> machine_identity() {
  return machine_identity(platform::MachineSource::system(), platform::Environment::process());
}

}  // namespace orvik::app
