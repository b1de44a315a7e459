#include "support/installation.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/programs.hpp"
#include "support/standin.hpp"

namespace orvik::testing {

namespace fs = std::filesystem;

Installation::Installation() {
  fs::create_directories(program.parent_path());
  fs::copy_file(kAssistantPath, program);
  // Each window appends its arguments, one per line, and an end mark; it lives until "close"
  // appears beside it or its folder is gone. Its command line names the profile, as a browser's does.
  // Like a real window, it stays at least about three seconds (60 pauses of 50 ms, longer on a
  // loaded machine) unless its folder goes: the program ends only after its watch, one look a
  // second, has seen the window, and waits on for a window that closed before the first look.
  dir.write("browser/fake-browser",
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "{ for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done; echo '--end--'; } "
            ">> \"$here/windows\"\n"
            "pauses=0\n"
            "while [ -d \"$here\" ] && { [ ! -e \"$here/close\" ] || [ $pauses -lt 60 ]; }; do\n"
            "  sleep 0.05; pauses=$((pauses + 1))\n"
            "done\n");
  fs::permissions(browser, fs::perms::owner_all);
  environment = {{"LOCALAPPDATA", (dir / "home").string()},
                 {"ASSISTANT_BROWSER", browser.string()},
                 {"ASSISTANT_API_TOKEN", ""}};
}

Installation::~Installation() { close_windows(); }

void Installation::serve_backend(std::string_view api_token) {
  auto started = Standin::start();
  if (!started) {
    ADD_FAILURE() << "the stand-in backend did not start: " << started.error();
    return;
  }
  backend = std::move(*started);
  dir.write("bin/backend.url", backend->origin() + "\n");
  dir.write("bin/backend.token", std::string(api_token));
}

platform::ProcessResult Installation::run(const std::vector<std::string>& arguments) const {
  return run_program(program, arguments, environment,
                     {"ASSISTANT_DESKTOP_PROFILE", "ORVIK_TRACE_FILE", "ASSISTANT_BROWSER_ARGS"});
}

std::vector<std::vector<std::string>> Installation::windows() const {
  std::ifstream in(browser.parent_path() / "windows");
  std::vector<std::vector<std::string>> found;
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      found.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return found;
}

void Installation::close_windows() const { dir.write("browser/close", ""); }

}  // namespace orvik::testing
