/*
 * Builds the browser's argument list and starts the browser detached for one workstation window,
 * appending extra words read from an environment variable.
 */
#include "window/launch.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/files.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"

namespace orvik::window {

std::vector<std::string> split_argument_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  // Zero means outside quotes; otherwise it holds the quote that opened the current group. There
  // are no backslash escapes.
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Opening a quote starts a word even when nothing follows it, so '' gives an empty word.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> browser_arguments(std::string_view window_url,
                                           const std::filesystem::path& webview, bool e2e,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {
      fmt::format("--app={}", window_url),
      "--user-agent=orvik-chat",
      fmt::format("--user-data-dir={}", utf8_of(webview)),
      "--no-first-run",
      "--disable-extensions",
  };
  if (e2e) {
    arguments.emplace_back("--remote-debugging-port=0");
    arguments.emplace_back("--remote-debugging-address=127.0.0.1");
  }
  // The extra words come last, after every fixed argument.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

std::expected<void, std::string> WindowLauncher::launch_window(std::string_view window_url) const {
  const auto running = discovery.window_processes(webview);
  // The stale port file is removed only when the probe succeeded and found no browser of this
  // profile; a failed probe leaves the file in place.
  if (running && running->empty()) {
    std::error_code ignored;
    std::filesystem::remove(webview / "DevToolsActivePort", ignored);
  }
  // An unset variable gives no extra words.
  const auto extra = environment.variable("ASSISTANT_BROWSER_ARGS");
  return processes.start_detached({
      .program = browser,
      .arguments =
          browser_arguments(window_url, webview, e2e, split_argument_words(extra.value_or(""))),
  });
}

}  // namespace orvik::window
