// The Windows process starter with real programs (the command interpreter of the system): exit
// codes, both output streams, the environment and folder of a child, lines read by a deadline,
// killing, detached starts, and that a child takes no handle of this process along.

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;
using orvik::testing::TempDir;

// A child that hangs fails the test after this long instead of blocking it for good.
constexpr auto kLimit = 30s;  // what a healthy child needs is far less
// The exit code the starter reports for a killed child (137).
constexpr int kKilled = 128 + 9;

// Taking cmd.exe from the system folder keeps the tests independent of PATH. EXPECT_GT records a
// failure but still returns a path.
fs::path command_interpreter() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  EXPECT_GT(length, 0u);
  return fs::path(folder) / L"cmd.exe";
}

// "/d" skips cmd's AutoRun commands, and "/c" runs the line, which is passed as one argument, and
// then exits.
ProcessLaunch command(std::string line) {
  return {.program = command_interpreter(), .arguments = {"/d", "/c", std::move(line)}};
}

// A child that says "ready" and then runs until it is ended.
std::unique_ptr<ChildProcess> start_endless() {
  // With a step of 0, "for /l %i in (1,0,2)" never reaches its end, and "@rem" does nothing.
  // Reading "ready" through the pipe proves the child is running before any test acts on it.
  auto child =
      Processes::system().start({.process = command("echo ready& for /l %i in (1,0,2) do @rem"),
                                 .output = ChildOutput::piped});
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return nullptr;
  EXPECT_EQ((*child)->read_line(Clock::now() + kLimit), "ready");
  return std::move(*child);
}

// True when the id no longer opens or its handle is signalled. The zero timeout keeps the check
// from blocking.
bool has_ended(int id) {
  const windows::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  return !process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// cmd ends lines with CRLF, so trailing CR, LF and spaces are stripped before comparing.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

TEST(WindowsProcessesTest, RunCapturesBothStreamsAndTheExitCode) {
  // "two>&2" writes to standard error, and "exit /b 3" sets the exit code to 3.
  const auto result = Processes::system().run(command("echo one& echo two>&2& exit /b 3"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(trimmed(result->standard_output), "one");
  EXPECT_EQ(trimmed(result->standard_error), "two");

  // More than a pipe holds, on one stream and then on the other.
  const auto large =
      Processes::system().run(command("for /l %i in (1,1,1500) do @echo err-line-%i>&2& for /l %i "
                                      "in (1,1,1500) do @echo out-line-%i"));
  // Each line such as "err-line-1500" plus CRLF is 15 bytes, about 20 KB per stream. Since
  // standard error is written first, a reader that drained only standard output first would leave
  // the child blocked.
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ(large->exit_code, 0);
  EXPECT_NE(large->standard_output.find("out-line-1500"), std::string::npos)
      << large->standard_output.substr(0, 200) << large->standard_error.substr(0, 200);
  EXPECT_NE(large->standard_error.find("err-line-1500"), std::string::npos);
}

TEST(WindowsProcessesTest, TheChildsEnvironmentAndFolder) {
  ::SetEnvironmentVariableW(L"ORVIK_TEST_REMOVED", L"present");
  TempDir dir;
  // %PATH:~0,1% expands to PATH's first character, which shows that inherited variables survive.
  // "cd" prints the working folder on a second line.
  ProcessLaunch launch = command("echo %ORVIK_TEST_SET%;%ORVIK_TEST_REMOVED%;%PATH:~0,1%& cd");
  // The name is in lower case, yet cmd's variable lookup ignores case, so %ORVIK_TEST_SET% still
  // finds it.
  launch.environment_overrides = {{"orvik_test_set", "given"}};
  launch.environment_removals = {"ORVIK_TEST_REMOVED"};
  launch.working_directory = dir.path();
  const auto result = Processes::system().run(launch);
  ::SetEnvironmentVariableW(L"ORVIK_TEST_REMOVED", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string output = result->standard_output;
  const auto line_end = output.find("\r\n");
  ASSERT_NE(line_end, std::string::npos) << output;
  const std::string first = output.substr(0, line_end);
  // Set, removed (cmd leaves an unknown variable as it is written), inherited.
  EXPECT_TRUE(first.starts_with("given;%ORVIK_TEST_REMOVED%;")) << first;
  // Something after the second ';' means PATH's first character was there.
  EXPECT_GT(first.size(), std::string("given;%ORVIK_TEST_REMOVED%;").size()) << first;
  // equivalent compares the folders themselves, not their spelling (case, short names).
  EXPECT_TRUE(fs::equivalent(fs::path(trimmed(output.substr(line_end + 2))), dir.path())) << output;
}

TEST(WindowsProcessesTest, WaitingEndsAtTheDeadlineAndKillEndsTheChild) {
  auto child = start_endless();
  ASSERT_TRUE(child);
  // A default time_point is already past, so a running child yields nullopt at once.
  EXPECT_EQ(child->wait_until(Clock::time_point{}), std::nullopt);
  EXPECT_EQ(child->wait_for(200ms), std::nullopt);
  EXPECT_EQ(child->kill(), kKilled);
  // After kill, the recorded code comes back without waiting.
  EXPECT_EQ(child->wait_for(0ms), kKilled);
  EXPECT_TRUE(has_ended(child->id()));

  auto outlived = start_endless();
  ASSERT_TRUE(outlived);
  // end first sends Ctrl+Break to the child's own process group, and cmd may end from that with a
  // code of its own, so 137 is checked only when it was killed.
  const ChildEnd ended = outlived->end(300ms);
  EXPECT_TRUE(has_ended(outlived->id()));
  if (ended.killed) {
    EXPECT_EQ(ended.exit_code, kKilled);
  }

  auto exited = Processes::system().start({.process = command("exit /b 4")});
  ASSERT_TRUE(exited.has_value()) << exited.error();
  EXPECT_EQ((*exited)->wait_for(kLimit), 4);
  // On a child that has already ended, end and kill only report the recorded code.
  EXPECT_EQ((*exited)->end(0ms).exit_code, 4);
  EXPECT_FALSE((*exited)->end(0ms).killed);
  EXPECT_EQ((*exited)->kill(), 4);
}

TEST(WindowsProcessesTest, TheHandleTakesItsChildAlongAndKillProcessEndsOne) {
  auto child = start_endless();
  ASSERT_TRUE(child);
  const int id = child->id();
  // Destroying the handle of a running child kills it and waits for its end, so the child is gone
  // at once.
  child.reset();
  EXPECT_TRUE(has_ended(id));

  auto other = start_endless();
  ASSERT_TRUE(other);
  // The process is killed by id alone, from outside its handle, and the handle still sees 137.
  Processes::system().kill_process(other->id());
  EXPECT_EQ(other->wait_for(kLimit), kKilled);
}

TEST(WindowsProcessesTest, PipedLinesAndFileOutput) {
  auto child = Processes::system().start(
      {.process = command("echo one& echo two& echo err>&2& <nul set /p =last"),
       .output = ChildOutput::piped});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)->read_line(Clock::now() + kLimit), "one");
  EXPECT_EQ((*child)->read_line(Clock::now() + kLimit), "two");
  // An unfinished last line at the end of output is dropped, not returned.
  EXPECT_EQ((*child)->read_line(Clock::now() + kLimit), std::nullopt);  // "last" has no line end
  EXPECT_EQ((*child)->wait_for(kLimit), 0);

  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  // The file is opened to append, and standard error goes to the same file, so each run adds two
  // lines after the last.
  for (const std::string word : {"first", "second"}) {
    auto writer = Processes::system().start({.process = command("echo " + word + "& echo err>&2"),
                                             .output = ChildOutput::file,
                                             .output_file = log});
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_EQ((*writer)->wait_for(kLimit), 0);
  }
  EXPECT_EQ(read_file(log).value_or(""), "first\r\nerr\r\nsecond\r\nerr\r\n");
}

TEST(WindowsProcessesTest, TheChildTakesNoHandleAlong) {
  TempDir dir;
  const fs::path file = dir.path() / "held";
  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                  .lpSecurityDescriptor = nullptr,
                                  .bInheritHandle = TRUE};
  // Opened for this process alone (no sharing) and inheritable: a child that took it along would
  // keep the file from being opened again after this process closes its handle.
  windows::ScopedHandle held(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  auto child = start_endless();
  ASSERT_TRUE(child);
  // Reopening without sharing succeeds only if no child still holds a copy of the handle.
  held.reset();
  const windows::ScopedHandle again(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(again) << windows::last_error_text();
}

TEST(WindowsProcessesTest, DetachedStartsAndFailures) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  ProcessLaunch writer = command("echo done> marker");
  writer.working_directory = dir.path();
  ASSERT_TRUE(Processes::system().start_detached(writer).has_value());
  const auto deadline = Clock::now() + kLimit;
  // A detached child is not waited for, so the test polls for its marker until kLimit.
  while (!exists_as_regular_file(marker) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exists_as_regular_file(marker));

  const Processes& processes = Processes::system();
  // A missing full path and an unknown bare name both fail before any process is created.
  EXPECT_FALSE(processes.start_detached({.program = dir.path() / "missing.exe"}).has_value());
  EXPECT_FALSE(processes.start_detached({.program = "orvik-no-such-program"}).has_value());
  EXPECT_FALSE(processes.start({.process = {.program = "orvik-no-such-program"}}).has_value());
  // A bare name is looked up on PATH only, never in the current folder.
  const fs::path copy = dir.path() / "orvik-copied-cmd.exe";
  // The copy sits in the current folder, yet lookup uses PATH only, so run fails. The folder is
  // restored before asserting so that a failure cannot leave it changed.
  fs::copy_file(command_interpreter(), copy);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto from_current =
      processes.run({.program = "orvik-copied-cmd", .arguments = {"/c", "exit 0"}});
  fs::current_path(before);
  EXPECT_FALSE(from_current.has_value());
  // With PATH pointing at the folder, the bare name is found with ".exe" tried after it.
  const auto on_path =
      processes.run({.program = "orvik-copied-cmd",
                     .arguments = {"/c", "exit 5"},
                     .environment_overrides = {{"PATH", windows::path_text(dir.path())}}});
  ASSERT_TRUE(on_path.has_value()) << on_path.error();
  EXPECT_EQ(on_path->exit_code, 5);

  const auto unwritable = processes.start({.process = command("exit 0"),
                                           .output = ChildOutput::file,
                                           .output_file = dir.path() / "missing" / "child.log"});
  // The parent folder does not exist, and the error names the file.
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().find("child.log"), std::string::npos) << unwritable.error();
}

}  // namespace
}  // namespace orvik::platform
