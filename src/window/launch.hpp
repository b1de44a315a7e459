#pragma once

// Opening the workstation window: the browser in application mode on the gate's entry URL, with a
// private profile (the webview directory) so that its cookies and cache stay apart from the
// operator's own browsing.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {
class BrowserDiscovery;
class Environment;
class Processes;
}  // namespace orvik::platform

namespace orvik::window {

// Splits a list of words as a shell would, without expanding anything: white space separates
// words, single and double quotes group (and are dropped), a quote of the other kind inside quotes
// is literal. An unclosed quote runs to the end.
[[nodiscard]] std::vector<std::string> split_argument_words(std::string_view text);

// The browser's arguments in their order; in E2E mode remote debugging on the loopback address.
// `extra` (the words of ASSISTANT_BROWSER_ARGS) follows the fixed arguments.
[[nodiscard]] std::vector<std::string> browser_arguments(std::string_view window_url,
                                                         const std::filesystem::path& webview,
                                                         bool e2e,
                                                         const std::vector<std::string>& extra);

// Everything a launch needs besides the URL; the same for every window of a run.
struct WindowLauncher {
  const platform::Processes& processes;
  const platform::Environment& environment;
  const platform::BrowserDiscovery& discovery;
  std::filesystem::path browser;
  std::filesystem::path webview;
  bool e2e = false;

  // Starts the browser on `window_url` without waiting for it. The error is the system's text.
  // A `DevToolsActivePort` left behind by an ended browser is removed first, when no browser of
  // this profile runs (a running one would not write the file again), so the file names a live
  // port whenever it exists.
  [[nodiscard]] std::expected<void, std::string> launch_window(std::string_view window_url) const;
};

}  // namespace orvik::window
