#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace orvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A display's lock file names the process of its server. One whose process is gone (a server that
// was killed) is left behind with the server's socket: both are removed, as a new server would
// remove them; true when the display is taken by a live server.
bool display_taken(int number) {
  const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
  if (!fs::exists(lock)) return false;
  const std::string pid = std::string(trim(read_file(lock).value_or("")));
  if (pid.empty() || fs::exists("/proc/" + pid)) return true;
  std::error_code ignored;
  fs::remove(lock, ignored);
  fs::remove("/tmp/.X11-unix/X" + std::to_string(number), ignored);
  return false;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  for (int number = 90; number < 190; ++number) {
    const std::string display = ":" + std::to_string(number);
    if (display_taken(number)) continue;
    server_ = std::make_unique<BackgroundProgram>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, dir_ / "xvfb.log");
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    // Another test may have taken the number meanwhile: then this server ends at once, and the
    // socket seen is the other server's. The display is this server's only when its lock names it.
    const std::string own = std::to_string(server_->pid());
    const auto owned = [&] { return trim(read_file(lock).value_or("")) == own; };
    const bool up = eventually(
        [&] {
          return (fs::exists(socket) && owned()) || server_->wait_for_exit(0ms).has_value();
        },
        20s);
    if (up && !server_->wait_for_exit(0ms) && owned()) {
      name_ = display;
      return;
    }
    server_.reset();
  }
  ADD_FAILURE() << "no virtual display could start";
}

// The server ends on SIGTERM and removes its lock file and socket, which a kill would leave behind.
VirtualDisplay::~VirtualDisplay() {
  if (!server_) return;
  server_->terminate();
  (void)server_->wait_for_exit(10s);
}

}  // namespace orvik::testing
