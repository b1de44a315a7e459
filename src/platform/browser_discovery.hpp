#pragma once

// Finds the Chromium-family browsers that can show the workstation window.
// Thread contract: implementations are stateless and safe from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::platform {

class Environment;

class BrowserDiscovery {
 public:
  BrowserDiscovery() = default;
  virtual ~BrowserDiscovery() = default;
  BrowserDiscovery(const BrowserDiscovery&) = delete;
  BrowserDiscovery& operator=(const BrowserDiscovery&) = delete;

  // The installed browsers in order of preference, only paths that exist as regular files. The
  // first one is the browser the program uses.
  [[nodiscard]] virtual std::vector<std::filesystem::path> candidates(
      const Environment& environment) const = 0;

  // The window probe: the ids of the main browser processes (not the browser's helper processes)
  // whose command line names `profile_folder`, compared without regard to case. An error means
  // the processes could not be listed, so nothing can be said this time.
  [[nodiscard]] virtual std::expected<std::vector<int>, std::string> window_processes(
      const std::filesystem::path& profile_folder) const = 0;

  [[nodiscard]] static const BrowserDiscovery& system();
};

}  // namespace orvik::platform
