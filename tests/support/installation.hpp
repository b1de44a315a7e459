#pragma once

// The program installed in a folder of its own, so that tests can put files beside it, with a home
// for its profile and, in place of a browser, a script that stands for a window: it records its
// arguments and stays until the test closes every window.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::testing {

class Standin;

struct Installation {
  TempDir dir;
  std::filesystem::path program = dir / "bin" / "orvik-assistant";
  std::filesystem::path browser = dir / "browser" / "fake-browser";
  std::map<std::string, std::string> environment;

  // A stand-in backend of its own, when the test asked for one.
  std::unique_ptr<Standin> backend;

  Installation();
  ~Installation();  // closes the windows that are still open
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Starts a stand-in backend for the program and configures it beside the program
  // (`backend.url`), with `api_token` in `backend.token`: a program with credentials opens its
  // window once the signer has said hello, which needs a backend. Fails the test when the stand-in
  // does not start.
  void serve_backend(std::string_view api_token);

  [[nodiscard]] std::filesystem::path profile() const { return dir / "home" / "orvik-chat"; }
  [[nodiscard]] std::filesystem::path webview() const { return profile() / "webview"; }

  // Runs the program to its end; display variables and inherited settings are removed.
  platform::ProcessResult run(const std::vector<std::string>& arguments) const;

  // The argument lists the fake browser was started with, one per window, oldest first.
  [[nodiscard]] std::vector<std::vector<std::string>> windows() const;
  // Makes every fake window close itself.
  void close_windows() const;
};

}  // namespace orvik::testing
