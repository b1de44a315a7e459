#pragma once

// Watching the workstation window: the program lives as long as a window of its profile does.
// Each pass asks the browser's debugging endpoint when there is one (E2E mode), else the window
// probe of the platform; three passes in a row without a window, after one was seen, end the watch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvik::platform {
class BrowserDiscovery;
}

namespace orvik::window {

enum class WindowSighting { kPresent, kAbsent, kUndecided };

// The debugging port that the browser wrote into `DevToolsActivePort` in the webview directory: the
// first line, trimmed, as a number from 1 to 65535. None when the file is missing, longer than
// 4096 bytes or invalid.
[[nodiscard]] std::optional<std::uint16_t> devtools_port(const std::filesystem::path& webview);

// "scheme://host:port" of an absolute URL with an authority, in lower case, the default port of
// http and https filled in, so that two URLs of one origin give the same text; none for a URL
// without an authority or without a known port (about:blank, ws://host).
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

// What a `/json/list` answer says: present when a page's URL has the gate's origin (scheme, host
// and port), absent otherwise; none when the body is not a JSON array.
[[nodiscard]] std::optional<WindowSighting> sighting_in_target_list(std::string_view body,
                                                                    std::string_view gate_origin);

// One pass: the debugging endpoint (2 seconds, 1,000,000 bytes at most), and when it cannot answer,
// the process probe.
[[nodiscard]] WindowSighting look_for_window(const std::filesystem::path& webview,
                                             std::string_view gate_origin,
                                             const platform::BrowserDiscovery& discovery);

// The pass counting. Thread contract: one thread.
class WindowWatch {
 public:
  // Takes one pass's outcome; true when the window is gone for good.
  [[nodiscard]] bool window_gone_after(WindowSighting sighting);

 private:
  static constexpr int kAbsentPassesToEnd = 3;
  bool seen_ = false;
  int absent_passes_ = 0;
};

// Returns true when the window has been gone for three passes in a row after it had been seen,
// false as soon as `stop` is requested; waits without limit until one of them. One pass per
// `interval`.
bool watch_window(const std::filesystem::path& webview, std::string_view gate_origin,
                  const platform::BrowserDiscovery& discovery, std::chrono::milliseconds interval,
                  const std::stop_token& stop);

}  // namespace orvik::window
