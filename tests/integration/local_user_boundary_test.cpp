// The local-user boundary of the running program: its gate and its handover listener serve only
// the program's own user (another user can read the launch URL from the window's command line and
// the token of a second start), and its profile folder and files are the user's alone.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/programs.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProgram;
using testing::eventually;
using testing::Installation;
using namespace std::chrono_literals;

// The program with its fake window open, tracing to a file.
struct RunningProgram {
  Installation installation;
  fs::path trace_file = installation.dir / "trace.log";
  std::unique_ptr<BackgroundProgram> program;

  RunningProgram() {
    installation.serve_backend(std::string(40, 'k'));
    installation.environment["ORVIK_TRACE_FILE"] = trace_file.string();
    program = std::make_unique<BackgroundProgram>(
        installation.program, std::vector<std::string>{}, installation.environment,
        std::vector<std::string>{"DISPLAY"}, installation.dir / "output");
    EXPECT_TRUE(eventually([&] { return installation.windows().size() == 1; }, 10s))
        << read_file(installation.dir / "output").value_or("");
  }
  ~RunningProgram() {
    installation.close_windows();
    EXPECT_EQ(program->wait_for_exit(30s), 0)
        << read_file(installation.dir / "output").value_or("") << "\ntrace:\n"
        << read_file(trace_file).value_or("");
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The entry URL the window was opened on (it holds a launch ticket).
  [[nodiscard]] std::string window_url() const {
    const auto windows = installation.windows();
    if (windows.empty() || windows[0].empty()) return "";
    return std::string(trim_prefix(windows[0][0], "--app="));
  }
  [[nodiscard]] std::string origin() const {
    const std::string url = window_url();
    return url.substr(0, url.find("/__orvik/"));
  }
  [[nodiscard]] std::string instance_port_file() const {
    return read_file(installation.profile() / "instance.port").value_or("");
  }
  [[nodiscard]] std::string trace() const { return read_file(trace_file).value_or(""); }

  static std::string_view trim_prefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }
};

enum class User { kProgramsOwn, kAnother };

// Runs a bash script as the program's user or as nobody. Secrets reach it through its environment,
// never its command line (which every user can read).
platform::ProcessResult run_client(User user, const std::string& script,
                                   const std::map<std::string, std::string>& variables) {
  std::vector<std::string> arguments = {"-c", script};
  fs::path program = "/bin/bash";
  if (user == User::kAnother) {
    arguments.insert(arguments.begin(),
                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash"});
    program = "/usr/bin/setpriv";
  }
  return testing::run_program(program, arguments, variables, {}, "/");
}

// GET of $URL; prints the status, 000 when the connection was closed without an answer.
const std::string kCurlGet =
    "printf 'url = \"%s\"\\n' \"$URL\" | "
    "curl -q --silent --noproxy '*' --max-time 10 --config - --output /dev/null "
    "--write-out '%{http_code}'";
// The handover request "open $TOKEN" to $PORT; prints "connected" once connected, then the answer.
const std::string kHandover =
    "exec 3<>\"/dev/tcp/127.0.0.1/$PORT\" || exit 3; echo connected; "
    "printf 'open %s\\n' \"$TOKEN\" >&3; cat <&3";

bool running_as_root() {
  const auto id = testing::run_program("/usr/bin/id", {"-u"});
  return trim(id.standard_output) == "0";
}

// curl's ends for a connection closed without an answer: an empty reply, or a reset when the
// request was still unread.
bool closed_unanswered(const platform::ProcessResult& result) {
  return (result.exit_code == 52 || result.exit_code == 56) && result.standard_output == "000";
}

// The lines of `text` that hold `part` and end with `end`.
int count_lines(std::string_view text, std::string_view part, std::string_view end) {
  int found = 0;
  while (!text.empty()) {
    const std::size_t line_end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, line_end);
    if (line.find(part) != std::string_view::npos && line.ends_with(end)) ++found;
    text.remove_prefix(std::min(line_end + 1, text.size()));
  }
  return found;
}

TEST(LocalUserBoundaryTest, AnotherUserIsClosedOutOfTheGateAndTheHandover) {
  if (!running_as_root()) {
    GTEST_SKIP() << "another user's client can be run only by root (setpriv --reuid=nobody)";
  }
  ASSERT_TRUE(fs::exists("/usr/bin/setpriv") && fs::exists("/usr/bin/curl"))
      << "scripts/install-deps installs util-linux and curl";
  RunningProgram running;
  const std::string entry = running.window_url();
  ASSERT_TRUE(entry.find("/__orvik/enter?k=") != std::string::npos) << "no window URL";

  // The signer's session file and the protection key: the user's alone. (The window waited for
  // the signer's first hello, so both exist.)
  for (const fs::path& secret : {running.installation.profile() / "signer.session",
                                 running.installation.dir / "home" / "orvik" / "protect.key"}) {
    const auto read = run_client(User::kAnother, "cat -- \"$FILE\" > /dev/null", {{"FILE", secret.string()}});
    EXPECT_NE(read.exit_code, 0) << secret << " is readable by another user";
    EXPECT_EQ(run_client(User::kProgramsOwn, "cat -- \"$FILE\" > /dev/null", {{"FILE", secret.string()}})
                  .exit_code,
              0)
        << secret;
  }

  // The window's launch ticket: another user cannot use it, so it is still there for the window.
  const auto stolen = run_client(User::kAnother, kCurlGet, {{"URL", entry}});
  EXPECT_TRUE(closed_unanswered(stolen)) << stolen.exit_code << " " << stolen.standard_output;
  const auto entered = run_client(User::kProgramsOwn, kCurlGet, {{"URL", entry}});
  EXPECT_EQ(entered.standard_output, "303") << "the ticket admits the program's user";

  // The sign-in callback needs no cookie, so the boundary is all that keeps others out.
  const std::string callback = running.origin() + "/local/oauth/done?code=c&state=s";
  const auto forged = run_client(User::kAnother, kCurlGet, {{"URL", callback}});
  EXPECT_TRUE(closed_unanswered(forged)) << forged.exit_code << " " << forged.standard_output;
  const auto answered = run_client(User::kProgramsOwn, kCurlGet, {{"URL", callback}});
  EXPECT_EQ(answered.exit_code, 0) << answered.standard_error;
  EXPECT_NE(answered.standard_output, "000");

  // The handover token is readable by root only, but the listener would not answer anyone else.
  const std::string port_file = running.instance_port_file();
  const std::size_t blank = port_file.find(' ');
  ASSERT_NE(blank, std::string::npos) << port_file;
  const std::map<std::string, std::string> handover = {{"PORT", port_file.substr(0, blank)},
                                                       {"TOKEN", port_file.substr(blank + 1)}};
  EXPECT_EQ(run_client(User::kAnother, kHandover, handover).standard_output, "connected\n");
  EXPECT_EQ(running.installation.windows().size(), 1u);
  EXPECT_EQ(run_client(User::kProgramsOwn, kHandover, handover).standard_output,
            "connected\nok\n");
  EXPECT_TRUE(eventually([&] { return running.installation.windows().size() == 2; }, 10s));

  // The trace tells of each refusal, and of no secret.
  const std::string trace = running.trace();
  EXPECT_EQ(count_lines(trace, "gate: connection from 127.0.0.1:", "refused: another local user"),
            2)
      << trace;
  EXPECT_EQ(
      count_lines(trace, "instance: connection from 127.0.0.1:", "refused: another local user"), 1)
      << trace;
  const std::string ticket = entry.substr(entry.find("k=") + 2);
  EXPECT_EQ(trace.find(ticket), std::string::npos);
  EXPECT_EQ(trace.find(handover.at("TOKEN")), std::string::npos);
}

TEST(LocalUserBoundaryTest, ProfileFolderAndFilesAreTheUsersAlone) {
  RunningProgram running;
  const std::string folder = "700";
  const std::string file = "600";
  const struct {
    fs::path path;
    std::string mode;
  } cases[] = {
      {running.installation.dir / "home", folder},  // made on the way to the profile folder
      {running.installation.profile(), folder},
      {running.installation.profile() / "instance.lock", file},
      {running.installation.profile() / "instance.port", file},
      // Written before the window opens: the program has credentials and waits for the signer.
      {running.installation.profile() / "signer.session", file},
      {running.installation.dir / "home" / "orvik", folder},
      {running.installation.dir / "home" / "orvik" / "protect.key", file},
      {running.trace_file, file},
  };
  for (const auto& c : cases) {
    const auto mode = fs::status(c.path).permissions() & fs::perms::mask;
    EXPECT_EQ(fmt::format("{:o}", static_cast<unsigned>(mode)), c.mode) << c.path;
  }
}

}  // namespace
}  // namespace orvik
