/*
 * Answers three questions on Linux: where the running program is, where the per-user data folder
 * is, and what the current directory is. Each answer is optional rather than throwing.
 * Paths::system() hands out the one shared instance.
 */
#include "platform/paths.hpp"

#include <system_error>

#include "platform/environment.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

class PosixPaths final : public Paths {
 public:
  std::optional<fs::path> executable_path() const override {
    std::error_code ec;
    // canonical resolves the /proc link fully and needs the target to exist. When that fails, the
    // link's own target text is returned unresolved.
    fs::path canonical = fs::canonical("/proc/self/exe", ec);
    if (!ec) return canonical;
    fs::path reported = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !reported.empty()) return reported;
    return std::nullopt;
  }

  std::optional<fs::path> local_app_data(const Environment& environment) const override {
    // XDG_DATA_HOME counts only when it is absolute; an empty value is not absolute either. For
    // example, "relative" with HOME=/home/u gives /home/u/.local/share.
    if (auto xdg = environment.variable("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
      return fs::path(*xdg);
    }
    // An empty HOME is treated like an unset one and gives no folder.
    if (auto home = environment.variable("HOME"); home && !home->empty()) {
      return fs::path(*home) / ".local" / "share";
    }
    return std::nullopt;
  }

  std::optional<fs::path> current_directory() const override {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) return std::nullopt;
    return current;
  }
};

}  // namespace

const Paths& Paths::system() {
  static const PosixPaths paths;
  return paths;
}

}  // namespace orvik::platform
