#include "platform/browser_discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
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

std::optional<int> process_id(const std::string& name) {
  const auto id = parse_decimal<int>(name);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// The command line with its arguments joined by blanks. Browser helper processes rewrite theirs
// into one blank-joined string, so only substrings can be matched.
std::string command_line(int id) {
  std::string text = read_file("/proc/" + std::to_string(id) + "/cmdline").value_or("");
  std::ranges::replace(text, '\0', ' ');
  return text;
}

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

  std::expected<std::vector<int>, std::string> window_processes(
      const fs::path& profile_folder) const override {
    const std::string folder = to_lower_ascii(profile_folder.string());
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    if (error) return std::unexpected(error.message());
    std::vector<int> found;
    const int own_id = static_cast<int>(::getpid());
    for (const fs::directory_entry& entry : entries) {
      const auto id = process_id(entry.path().filename().string());
      if (!id || *id == own_id) continue;
      // A process that ended meanwhile reads as an empty command line.
      const std::string line = to_lower_ascii(command_line(*id));
      if (line.find(folder) != std::string::npos && line.find("--type=") == std::string::npos) {
        found.push_back(*id);
      }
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
