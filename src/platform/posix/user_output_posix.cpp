/*
 * Gives the POSIX UserOutput, which sends console text whole to standard output. A message always
 * goes to standard error first, then also to a zenity info dialog when a graphical display is
 * named.
 */
#include "platform/user_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/environment.hpp"
#include "platform/processes.hpp"

namespace orvik::platform {
namespace {

// Loops because write may take only part of the data; a call interrupted by a signal is retried,
// and any other failure ends with false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A display counts only when DISPLAY or WAYLAND_DISPLAY is set to a non-empty value.
bool has_display(const Environment& environment) {
  const auto display = environment.variable("DISPLAY");
  const auto wayland = environment.variable("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

class PosixUserOutput final : public UserOutput {
 public:
  bool write_console(std::string_view text) override { return write_all(STDOUT_FILENO, text); }

  void show_message(std::string_view message) override {
    (void)write_all(STDERR_FILENO, std::string(message) + "\n");
    if (!has_display(Environment::process())) return;
    // The dialog is a courtesy on desktops that have zenity; without it standard error is all there
    // is.
    ProcessLaunch dialog{
        .program = "zenity",
        .arguments = {"--info", "--title=orvik", "--no-markup", "--text=" + std::string(message)}};
    (void)Processes::system().run(dialog);
  }
};

}  // namespace

UserOutput& UserOutput::system() {
  static PosixUserOutput output;
  return output;
}

}  // namespace orvik::platform
