// The program as a user starts it: its command line, its exit codes and its fatal messages.

#include <gtest/gtest.h>

#include <regex>

#include "app/machine_identity.hpp"
#include "app/startup.hpp"
#include "config/directories.hpp"
#include "config/settings.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::kAssistantPath;
using testing::run_program;
using testing::TempDir;
namespace fs = std::filesystem;

// A copy of the program in a folder of its own, so that tests can put files beside it, and a home
// for its profile.
struct Installation {
  TempDir dir;
  fs::path program = dir / "bin" / "orvik-assistant";
  std::map<std::string, std::string> environment;

  Installation() {
    fs::create_directories(program.parent_path());
    fs::copy_file(kAssistantPath, program);
    environment = {{"LOCALAPPDATA", (dir / "home").string()},
                   {"ASSISTANT_BROWSER", "/bin/true"},
                   {"ASSISTANT_API_TOKEN", ""}};
  }
  platform::ProcessResult run(const std::vector<std::string>& arguments) {
    return run_program(program, arguments, environment,
                       {"ASSISTANT_DESKTOP_PROFILE", "ORVIK_TRACE_FILE"});
  }
};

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
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_EQ(*printed.begin(), app::machine_identity().value() + "\n");
}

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
    for (const auto& [name, content] : c.files) installation.dir.write("bin/" + name, content);
    const auto result = installation.run(c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.standard_error, std::string(c.message) + "\n") << c.name;
    EXPECT_EQ(result.standard_output, "") << c.name;
  }
}

TEST(AssistantCliTest, StartUpCreatesTheProfileAndEnds) {
  Installation installation;
  installation.dir.write("bin/backend.url",
                         "\xEF\xBB\xBF# local stand-in\r\nhttp://localhost:5173/\r\n");
  installation.dir.write("bin/backend.token", std::string(32, 't') + "\n");
  installation.dir.write("bin/e2e.enabled", "");
  const auto result = installation.run({});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_TRUE(fs::is_directory(installation.dir / "home" / "orvik-chat"))
      << installation.dir.path();
}

}  // namespace
}  // namespace orvik
