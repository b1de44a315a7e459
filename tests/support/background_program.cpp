/*
 * Starts a child program through the platform process layer with its output sent to a file, and
 * forwards wait, kill and terminate to that child's handle. Each forward does nothing when the
 * start failed, and the handle stays empty in that case. Two free helpers serve polling tests: a
 * fixed pause and a kill of any process by id.
 */
#include "support/background_program.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/processes.hpp"

namespace orvik::testing {

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& overrides,
                                     const std::vector<std::string>& removals,
                                     const std::filesystem::path& output_file) {
  auto child = platform::Processes::system().start(
      {.process = {.program = program,
                   .arguments = arguments,
                   .environment_overrides = overrides,
                   .environment_removals = removals},
       .output = platform::ChildOutput::file,
       .output_file = output_file});
  // A failed start records a nonfatal test failure with the platform's error text; the object
  // stays usable with an empty handle, so later calls report none or -1.
  EXPECT_TRUE(child.has_value()) << program << ": " << (child ? "" : child.error());
  if (child) child_ = std::move(*child);
}

BackgroundProgram::~BackgroundProgram() = default;  // the handle kills a program that still runs

std::optional<int> BackgroundProgram::wait_for_exit(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  return child_->wait_for(limit);
}

void BackgroundProgram::kill() {
  if (child_) child_->kill();
}

void BackgroundProgram::terminate() {
  if (child_) child_->terminate();
}

int BackgroundProgram::pid() const { return child_ ? child_->id() : -1; }

void kill_process(int pid) { platform::Processes::system().kill_process(pid); }

// This pause sets the step of eventually(): a condition is checked about every 20 ms, so a 1000 ms
// limit allows roughly 50 checks.
void poll_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace orvik::testing
