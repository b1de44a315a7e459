#pragma once

// A virtual X display for tests that show real browser windows.

#include <memory>
#include <string>

#include "support/background_program.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb on a free display number; fails the test when none comes up.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The DISPLAY value, for example ":93"; empty when the display could not start.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> server_;
  std::string name_;
};

}  // namespace orvik::testing
