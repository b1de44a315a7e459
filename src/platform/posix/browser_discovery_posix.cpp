#include "platform/browser_discovery.hpp"

#include <array>

#include "common/files.hpp"
#include "platform/environment.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// Microsoft Edge, Google Chrome, then Chromium (Debian installs the real binary under /usr/lib and
// a wrapper script in /usr/bin).
constexpr std::array<const char*, 4> kInstalledBrowsers = {
    "/opt/microsoft/msedge/msedge",
    "/opt/google/chrome/chrome",
    "/usr/lib/chromium/chromium",
    "/usr/bin/chromium",
};

class PosixBrowserDiscovery final : public BrowserDiscovery {
 public:
  std::vector<fs::path> candidates(const Environment& environment) const override {
    std::vector<fs::path> found;
    if (auto chosen = environment.variable("ASSISTANT_BROWSER")) {
      const fs::path path(*chosen);
      if (path.is_absolute() && exists_as_regular_file(path)) found.push_back(path);
    }
    bool have_chromium = false;
    for (const char* browser : kInstalledBrowsers) {
      const fs::path path(browser);
      const bool is_chromium = path.filename() == "chromium";
      if (is_chromium && have_chromium) continue;
      if (!exists_as_regular_file(path)) continue;
      found.push_back(path);
      have_chromium = have_chromium || is_chromium;
    }
    return found;
  }
};

}  // namespace

const BrowserDiscovery& BrowserDiscovery::system() {
  static const PosixBrowserDiscovery discovery;
  return discovery;
}

}  // namespace orvik::platform
