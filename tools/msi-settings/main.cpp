// orvik-msi-settings write --backend-url URL --allowed-inns INN[,INN...]
// orvik-msi-settings remove
//
// The Windows installer runs it from the program's folder, where it is installed beside
// orvik-assistant.exe: `write` puts the settings files there from the installer's BACKEND_URL and
// ALLOWED_INNS (an empty value leaves its file as it is) and refuses, changing nothing, what the
// program itself would refuse; `remove` takes those files away when the program is uninstalled.
// Secrets are never its arguments: the workstation key (`backend.token`) is the administrator's
// to write and to remove. Exit status 0 when done, 1 when refused or failed (the reason on
// standard error), 2 for a wrong command line.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/directories.hpp"
#include "settings_files.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: orvik-msi-settings write --backend-url URL --allowed-inns INN[,INN...]\n"
      "       orvik-msi-settings remove\n",
      stderr);
  return 2;
}

int report(const std::expected<void, std::string>& result) {
  if (result) return 0;
  std::fprintf(stderr, "orvik-msi-settings: %s\n", result.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.empty()) return usage();
  // Where the program installed beside this helper reads its settings.
  const auto directory = orvik::config::settings_directory();
  if (arguments[0] == "remove" && arguments.size() == 1) {
    return report(orvik::msi_settings::remove_settings(directory));
  }
  if (arguments[0] != "write") return usage();
  std::string_view backend_url;
  std::string_view allowed_inns;
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) return usage();
    if (arguments[i] == "--backend-url") {
      backend_url = arguments[i + 1];
    } else if (arguments[i] == "--allowed-inns") {
      allowed_inns = arguments[i + 1];
    } else {
      return usage();
    }
  }
  return report(orvik::msi_settings::write_settings(directory, backend_url, allowed_inns));
}
