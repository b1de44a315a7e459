#pragma once

// The workstation's identity for the backend: SHA-256 of "orvik-device-v1:" and the machine's
// source value (the installation id, else the computer name), as 64 lower-case hexadecimal
// characters. Computed afresh on every call.

#include <expected>
#include <string>
#include <string_view>

namespace orvik::platform {
class Environment;
class MachineSource;
}  // namespace orvik::platform

namespace orvik::app {

inline constexpr std::string_view kMachineIdentityUnavailable =
    "Не удалось определить идентификатор компьютера.";

[[nodiscard]] std::expected<std::string, std::string> machine_identity(
    const platform::MachineSource& source, const platform::Environment& environment);

[[nodiscard]] std::expected<std::string, std::string> machine_identity();

}  // namespace orvik::app
