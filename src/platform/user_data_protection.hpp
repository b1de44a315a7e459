#pragma once

// Protection of small secrets (the signer session, the outbox key) for the current user on this
// machine: what one user protects here, only the same user on the same machine can unprotect.
// Thread contract: implementations are safe from any thread.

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

  // Seals `data` for the current user on this machine. `description` travels inside the blob,
  // authenticated with it. The error is a short message (English, or the system's error text).
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> data, std::string_view description) const = 0;

  // The sealed data; an error, never other bytes, when the blob was sealed for another user or on
  // another machine, has a changed byte, is cut short or has an unknown version, or when the
  // user's protection key is missing or unsafe. The error says which where the platform can tell
  // (on Linux: the key file missing, not the user's, open to others; the blob sealed under another
  // key or on a machine with another id), for the trace log.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> unprotect(
      std::span<const std::uint8_t> blob) const = 0;

  // How the operator's messages name the one user who can open protected data: "этому пользователю
  // Windows" on Windows, "этому пользователю" elsewhere.
  [[nodiscard]] static std::string_view this_user_words();

  // The current user's protection on this machine. On Linux its master key is the file
  // <base>/orvik/protect.key, made on the first protect, where the base is that of the profile
  // folder (LOCALAPPDATA when set, else the local app data folder); the machine is
  // `machine.installation_id()`. The values are read here; none of the arguments is kept. Never
  // fails here: without a local app data folder or a machine id, protect and unprotect give errors.
  [[nodiscard]] static std::unique_ptr<UserDataProtection> system(const Environment& environment,
                                                                  const Paths& paths,
                                                                  const MachineSource& machine);
};

}  // namespace orvik::platform
