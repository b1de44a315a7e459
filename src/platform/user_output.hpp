#pragma once

// What the program shows the person who started it: console output and the fatal message.
// Thread contract: called from the main thread during start-up.

#include <string_view>

namespace orvik::platform {

class UserOutput {
 public:
  UserOutput() = default;
  virtual ~UserOutput() = default;
  UserOutput(const UserOutput&) = delete;
  UserOutput& operator=(const UserOutput&) = delete;

  // Writes `text` to the console of the process that started this one. Returns false when there is
  // no console to write to.
  [[nodiscard]] virtual bool write_console(std::string_view text) = 0;

  // Shows a message that ends the program: written with a line break to standard error, then shown
  // in a modal dialog captioned "orvik" when the desktop offers one. Returns when the dialog is
  // closed.
  virtual void show_message(std::string_view message) = 0;

  [[nodiscard]] static UserOutput& system();
};

}  // namespace orvik::platform
