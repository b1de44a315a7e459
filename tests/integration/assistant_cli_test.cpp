// The program as a user starts it: its command line, its exit codes and its fatal messages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "common/files.hpp"

#include "app/machine_identity.hpp"
#include "app/startup.hpp"
#include "config/directories.hpp"
#include "config/settings.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/standin.hpp"
#include "support/programs.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik {
namespace {

using testing::BackgroundProgram;
using testing::eventually;
using testing::Installation;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With --device-id the program prints its identity and exits 0 even when an extra plain HTTP
// remote origin follows, which would be fatal in a normal start.
TEST(AssistantCliTest, DeviceIdPrintsTheSameIdentityEveryTime) {
  Installation installation;
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--device-id"}, {"--device-id", "http://remote.example/not/an/origin"}, {"--device-id"}};
  std::set<std::string> printed;
  for (const auto& arguments : argument_lists) {
    const auto result = installation.run(arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments.back() << ": " << result.standard_error;
    EXPECT_TRUE(std::regex_match(result.standard_output, std::regex("[0-9a-f]{64}\n")))
        << arguments.back() << ": " << result.standard_output;
    EXPECT_EQ(result.standard_error, "");
    printed.insert(result.standard_output);
  }
  // The set merges equal outputs, so a single entry means all three runs printed the same line,
  // and that line must match machine_identity().
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_EQ(*printed.begin(), app::machine_identity().value() + "\n");
}

// Each case gets a fresh Installation, so its files and variables do not carry over into the next
// case.
TEST(AssistantCliTest, FatalMessagesGoToStandardErrorWithExitCodeOne) {
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::map<std::string, std::string> files;  // beside the program
    std::string_view message;
  } cases[] = {
      {"relative profile",
       {},
       {{"ASSISTANT_DESKTOP_PROFILE", "profile/webview"}},
       {},
       config::kProfilePathNotAbsolute},
      {"plain HTTP to a remote host",
       {"http://backend.example"},
       {},
       {},
       config::kOriginNeedsHttps},
      {"origin with a path",
       {"--e2e", "https://backend.example/api"},
       {},
       {},
       config::kOriginNotBare},
      {"backend.url first line wins",
       {},
       {},
       {{"backend.url", "https://x.example/p\nhttps://ok.example\n"}},
       config::kOriginNotBare},
      {"short token in the file",
       {},
       {},
       {{"backend.token", "0123456789"}},
       config::kTokenTooShort},
      {"short token in the variable",
       {},
       {{"ASSISTANT_API_TOKEN", "0123456789"}},
       {},
       config::kTokenTooShort},
  };
  for (const auto& c : cases) {
    Installation installation;
    for (const auto& [name, value] : c.environment) installation.environment[name] = value;
    // The files go under bin/, beside the program, where it looks for backend.url and
    // backend.token.
    for (const auto& [name, content] : c.files) installation.dir.write("bin/" + name, content);
    const auto result = installation.run(c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.standard_error, std::string(c.message) + "\n") << c.name;
    EXPECT_EQ(result.standard_output, "") << c.name;
  }
}

TEST(AssistantCliTest, OpensTheWindowOnTheGateAndEndsWhenItCloses) {
  Installation installation;
  installation.serve_backend(std::string(32, 't') + "\n");
  ASSERT_NE(installation.backend, nullptr);
  // A UTF-8 byte order mark, a comment line and CRLF line endings must not stop the program from
  // reading the local origin.
  installation.dir.write("bin/backend.url", "\xEF\xBB\xBF# local stand-in\r\nhttp://localhost:" +
                                                std::to_string(installation.backend->port()) +
                                                "/\r\n");
  installation.dir.write("bin/e2e.enabled", "");
  auto environment = installation.environment;
  environment["ORVIK_TRACE_FILE"] = (installation.dir / "trace.log").string();
  // Split like a shell line: --flag="a b" keeps its space, 'it''s' joins two quoted parts into
  // "its", and "" stays as an empty argument.
  environment["ASSISTANT_BROWSER_ARGS"] = R"( --no-sandbox  --flag="a b" 'it''s'  "")";
  BackgroundProgram program(installation.program, {}, environment, {"DISPLAY"},
                            installation.dir / "output");

  ASSERT_TRUE(eventually([&] { return installation.windows().size() == 1; }, 10s));
  const std::vector<std::string> arguments = installation.windows()[0];
  // That is 11 arguments: the gate URL, six fixed flags and the four from ASSISTANT_BROWSER_ARGS.
  ASSERT_EQ(arguments.size(), 11u) << ::testing::PrintToString(arguments);
  // The port and the 64-hex-digit key change on every run, so the first argument is matched by
  // pattern.
  EXPECT_TRUE(std::regex_match(arguments[0],
                               std::regex(R"(--app=http://127\.0\.0\.1:\d+/__orvik/enter\?k=[0-9a-f]{64})")))
      << arguments[0];
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "--user-agent=orvik-chat",
                      "--user-data-dir=" + installation.webview().string(),
                      "--no-first-run",
                      "--disable-extensions",
                      "--remote-debugging-port=0",
                      "--remote-debugging-address=127.0.0.1",
                      "--no-sandbox",
                      "--flag=a b",
                      "its",
                      "",
                  }));
  // While the window is open, the profile folder and its instance.lock must exist.
  EXPECT_TRUE(fs::is_directory(installation.profile()));
  EXPECT_TRUE(fs::exists(installation.profile() / "instance.lock"));

  installation.close_windows();
  // A few seconds after the last window; the bound leaves room for the sanitizers' slower builds.
  EXPECT_EQ(program.wait_for_exit(30s), 0);
  const auto trace = read_file(installation.dir / "trace.log").value_or("");
  // The three lines must appear in this order (start with the version and gate, signer ready on
  // its own thread, window opens), with any other lines allowed between them.
  EXPECT_TRUE(std::regex_search(
      trace, std::regex(R"(\[main\] start 0\.9\.2\.0 gate http://127\.0\.0\.1:\d+\n(.*\n)*.*\[orvik-signer\] signer ready\n(.*\n)*.*\[main\] window opens\n)")))
      << trace;
}

TEST(AssistantCliTest, BrowserThatCannotStartIsFatal) {
  Installation installation;
  installation.serve_backend(std::string(32, 't'));
  // A browser file that is only readable cannot be executed, so the start fails and the program
  // reports kWindowNotOpened filled in with "Permission denied".
  fs::permissions(installation.browser, fs::perms::owner_read);
  const auto result = installation.run({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error,
            fmt::format(fmt::runtime(app::kWindowNotOpened), "Permission denied") + "\n");
}

}  // namespace
}  // namespace orvik
