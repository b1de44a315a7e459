// What a started child promises, against the POSIX implementation with real programs: its exit
// code, waiting with a deadline, ending it (asked first, killed after the grace period), its output,
// and that it takes no open file of this process along. The Windows implementation has its own, with
// the programs Windows has: windows/processes_windows_test.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;

constexpr auto kLimit = 30s;  // what a healthy child needs is far less

std::unique_ptr<ChildProcess> start(ChildLaunch launch) {
  auto child = Processes::system().start(launch);
  EXPECT_TRUE(child.has_value()) << launch.process.program << ": " << (child ? "" : child.error());
  return child ? std::move(*child) : nullptr;
}

std::unique_ptr<ChildProcess> start(std::string program, std::vector<std::string> arguments,
                                    ChildOutput output = ChildOutput::inherited) {
  return start({.process = {.program = std::move(program), .arguments = std::move(arguments)},
                .output = output});
}

// True when a process with this id is there (a zombie counts) for the system's `kill -0`.
bool process_exists(int id) {
  const auto result =
      Processes::system().run({.program = "sh", .arguments = {"-c", "kill -0 " + std::to_string(id)}});
  return result && result->exit_code == 0;
}

TEST(ChildProcessTest, ExitCodes) {
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    int exit_code;
  } cases[] = {
      {"true", {}, 0},
      {"sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "kill -9 $$"}, 128 + 9},
  };
  for (const auto& c : cases) {
    auto child = start(c.program, c.arguments);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kLimit), c.exit_code) << c.program;
    // Once known, the code stays: asked again, ended or killed.
    EXPECT_EQ(child->wait_until(Clock::time_point{}), c.exit_code);
    EXPECT_EQ(child->end(0ms).exit_code, c.exit_code);
    EXPECT_FALSE(child->end(0ms).killed);
    EXPECT_EQ(child->kill(), c.exit_code);
  }
}

TEST(ChildProcessTest, WaitingEndsAtTheDeadlineWhileTheChildRuns) {
  auto child = start("sleep", {"30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_until(Clock::time_point{}), std::nullopt);  // a past deadline only looks
  const auto before = Clock::now();
  EXPECT_EQ(child->wait_for(200ms), std::nullopt);
  EXPECT_GE(Clock::now() - before, 200ms);
  EXPECT_TRUE(process_exists(child->id()));
}

TEST(ChildProcessTest, EndAsksFirst) {
  auto child = start("sleep", {"30"});
  ASSERT_TRUE(child);
  const ChildEnd ended = child->end(kLimit);
  EXPECT_EQ(ended.exit_code, 128 + 15);
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(child->wait_for(0ms), 128 + 15);

  auto asked = start("sleep", {"30"});
  ASSERT_TRUE(asked);
  asked->terminate();  // returns at once; the child ends on its own time
  EXPECT_EQ(asked->wait_for(kLimit), 128 + 15);
  asked->terminate();  // an ended child is left alone
}

TEST(ChildProcessTest, EndKillsAChildThatOutlivesTheGracePeriod) {
  // The shell ignores the request to end; it says so once the trap is set.
  auto child = start("sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                     ChildOutput::piped);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(Clock::now() + kLimit), "ready");
  const ChildEnd ended = child->end(300ms);
  EXPECT_EQ(ended.exit_code, 128 + 9);
  EXPECT_TRUE(ended.killed);
}

TEST(ChildProcessTest, KillEndsAtOnce) {
  // A child that would clean up on a request to end gets no chance to.
  auto child = start("sh", {"-c", "trap 'exit 5' TERM; echo ready; while :; do sleep 1; done"},
                     ChildOutput::piped);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(Clock::now() + kLimit), "ready");
  EXPECT_EQ(child->kill(), 128 + 9);
  EXPECT_EQ(child->wait_for(0ms), 128 + 9);
}

TEST(ChildProcessTest, TheHandleTakesItsChildAlong) {
  auto child = start("sleep", {"30"});
  ASSERT_TRUE(child);
  const int id = child->id();
  ASSERT_TRUE(process_exists(id));
  child.reset();
  EXPECT_FALSE(process_exists(id));  // killed and reaped: not even a zombie is left
}

TEST(ChildProcessTest, KillProcessEndsAProcessById) {
  auto child = start("sleep", {"30"});
  ASSERT_TRUE(child);
  Processes::system().kill_process(child->id());
  EXPECT_EQ(child->wait_for(kLimit), 128 + 9);
}

TEST(ChildProcessTest, PipedOutputIsReadByLine) {
  orvik::testing::TempDir dir;
  auto child = start({.process = {.program = "sh",
                                  .arguments = {"-c", "echo $ORVIK_A; pwd; echo err >&2; printf last"},
                                  .environment_overrides = {{"ORVIK_A", "one"}},
                                  .working_directory = dir.path()},
                      .output = ChildOutput::piped});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(Clock::now() + kLimit), "one");
  EXPECT_EQ(child->read_line(Clock::now() + kLimit), fs::canonical(dir.path()).string());
  EXPECT_EQ(child->read_line(Clock::now() + kLimit), std::nullopt);  // "last" has no line end
  EXPECT_EQ(child->wait_for(kLimit), 0);

  auto silent = start("sleep", {"30"}, ChildOutput::piped);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->read_line(Clock::now() + 100ms), std::nullopt);

  auto unpiped = start("echo", {"text"});
  ASSERT_TRUE(unpiped);
  EXPECT_EQ(unpiped->read_line(Clock::now() + kLimit), std::nullopt);
}

TEST(ChildProcessTest, FileOutputTakesBothStreamsAndAppends) {
  orvik::testing::TempDir dir;
  const fs::path log = dir.path() / "child.log";
  for (const std::string word : {"first", "second"}) {
    auto child = start({.process = {.program = "sh", .arguments = {"-c", "echo " + word + "; echo err >&2"}},
                        .output = ChildOutput::file,
                        .output_file = log});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kLimit), 0);
  }
  EXPECT_EQ(read_file(log).value_or(""), "first\nerr\nsecond\nerr\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ChildProcessTest, TheChildTakesNoOpenFileAlong) {
  orvik::testing::TempDir dir;
  // A stream opened without close-on-exec: a plain fork and exec would hand it on.
  std::FILE* open_file = std::fopen((dir.path() / "open").c_str(), "w");
  ASSERT_NE(open_file, nullptr);
  const int number = fileno(open_file);
  auto child = start("sh", {"-c", "test -e /dev/fd/" + std::to_string(number) + " && echo open || echo closed"},
                     ChildOutput::piped);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(Clock::now() + kLimit), "closed");
  EXPECT_EQ(child->wait_for(kLimit), 0);
  std::fclose(open_file);
}

TEST(ChildProcessTest, StartFailuresAreErrors) {
  orvik::testing::TempDir dir;
  const Processes& processes = Processes::system();
  EXPECT_FALSE(processes.start({.process = {.program = "/nonexistent/program"}}).has_value());
  EXPECT_FALSE(processes.start({.process = {.program = "orvik-no-such-program-on-path"}}).has_value());
  const fs::path not_executable = dir.path() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  EXPECT_FALSE(processes.start({.process = {.program = not_executable}}).has_value());
  const auto unwritable = processes.start({.process = {.program = "true"},
                                           .output = ChildOutput::file,
                                           .output_file = dir.path() / "missing" / "child.log"});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().find("child.log"), std::string::npos) << unwritable.error();
}

}  // namespace
}  // namespace orvik::platform
