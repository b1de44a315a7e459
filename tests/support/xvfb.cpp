#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

VirtualDisplay::VirtualDisplay() {
  for (int number = 90; number < 190; ++number) {
    const std::string display = ":" + std::to_string(number);
    if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    server_ = std::make_unique<BackgroundProgram>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, dir_ / "xvfb.log");
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Another test may have taken the number meanwhile: then this server ends at once.
    const bool up = eventually(
        [&] { return fs::exists(socket) || server_->wait_for_exit(0ms).has_value(); }, 20s);
    if (up && !server_->wait_for_exit(0ms)) {
      name_ = display;
      return;
    }
    server_.reset();
  }
  ADD_FAILURE() << "no virtual display could start";
}

VirtualDisplay::~VirtualDisplay() = default;

}  // namespace orvik::testing
