#pragma once

// Where the program is and where the user's per-machine application data belong.
// Thread contract: implementations are stateless and safe from any thread.

#include <filesystem>
#include <optional>

namespace orvik::platform {

class Environment;

class Paths {
 public:
  Paths() = default;
  virtual ~Paths() = default;
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;

  // The running executable: its canonical path when that can be had, else the path the system
  // reports; nullopt when neither is available.
  [[nodiscard]] virtual std::optional<std::filesystem::path> executable_path() const = 0;

  // The platform's per-user local application data folder (on Linux $XDG_DATA_HOME, else
  // $HOME/.local/share); nullopt when it cannot be determined.
  [[nodiscard]] virtual std::optional<std::filesystem::path> local_app_data(
      const Environment& environment) const = 0;

  [[nodiscard]] virtual std::optional<std::filesystem::path> current_directory() const = 0;

  [[nodiscard]] static const Paths& system();
};

}  // namespace orvik::platform
