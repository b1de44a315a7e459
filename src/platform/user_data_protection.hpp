#pragma once

// Protection of small secrets for the current user on this machine: what the program keeps in its
// profile folder sealed so that another user, another machine or a changed file cannot read it.
// Thread contract: any thread may call either operation at any time.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

class Environment;
class MachineSource;
class Paths;

class UserDataProtection {
 public:
  UserDataProtection() = default;
  virtual ~UserDataProtection() = default;
  UserDataProtection(const UserDataProtection&) = delete;
  UserDataProtection& operator=(const UserDataProtection&) = delete;

  // Seals `data` for the current user on this machine; `description` travels inside the blob.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> data, std::string_view description) const = 0;

  // The sealed data; an error when the blob was sealed for another user or machine, was changed or
  // cut short, or the key is missing or unsafe.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> unprotect(
      std::span<const std::uint8_t> blob) const = 0;

  [[nodiscard]] static std::unique_ptr<UserDataProtection> system(const Environment& environment,
                                                                  const Paths& paths,
                                                                  const MachineSource& machine);
};

}  // namespace orvik::platform
