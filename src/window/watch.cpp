/*
 * Decides one pass at a time whether the workstation window still exists, and loops until it has
 * been gone long enough or the watch is stopped. A pass reads the debugging port from the
 * profile's DevToolsActivePort file, fetches that port's target list and looks for a page on the
 * gate's origin. When any of these steps fails, the pass falls back to the platform process probe.
 * WindowWatch turns the passes into the decision to end.
 */
#include "window/watch.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

#include "common/stop_wait.hpp"
#include "http/http.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/browser_discovery.hpp"

namespace orvik::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bounds for the port file and for the target-list answer, and how long to wait for that
// answer.
constexpr std::uintmax_t kLongestPortFile = 4096;
constexpr std::size_t kLongestTargetList = 1'000'000;
constexpr auto kTargetListTimeout = 2s;

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string scheme = to_lower_ascii(parsed->scheme());
  std::string port = parsed->port();
  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  if (port.empty()) return std::nullopt;
  return fmt::format("{}://{}:{}", scheme, to_lower_ascii(parsed->encoded_host()), port);
}

std::optional<std::uint16_t> devtools_port(const fs::path& webview) {
  const fs::path file = webview / "DevToolsActivePort";
  std::error_code error;
  // The size is checked before reading, so a large file is never read; a missing file ends here
  // through the error.
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kLongestPortFile) return std::nullopt;
  const auto content = read_file(file);
  if (!content) return std::nullopt;
  // Anything after the first line break is ignored.
  const std::string_view text = trim(std::string_view(*content).substr(0, content->find('\n')));
  const auto port = parse_decimal<std::uint16_t>(text);
  // Port 0 is rejected like a parse failure.
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<WindowSighting> sighting_in_target_list(std::string_view body,
                                                      std::string_view gate_origin) {
  // Parses without exceptions; a body that is not JSON gives a discarded value, which is not an
  // array.
  const auto targets = nlohmann::json::parse(body, nullptr, false);
  if (!targets.is_array()) return std::nullopt;
  // If gate_origin has no origin of its own, no page can match and the answer is absent.
  const auto gate = url_origin(gate_origin);
  for (const auto& target : targets) {
    if (!target.is_object()) continue;
    const auto type = target.find("type");
    const auto url = target.find("url");
    // Only page targets count; workers and other targets on the gate's origin do not.
    if (type == target.end() || *type != "page" || url == target.end() || !url->is_string())
      continue;
    const auto origin = url_origin(url->get<std::string>());
    if (origin && origin == gate) return WindowSighting::kPresent;
  }
  return WindowSighting::kAbsent;
}

WindowSighting look_for_window(const fs::path& webview, std::string_view gate_origin,
                               const platform::BrowserDiscovery& discovery) {
  if (const auto port = devtools_port(webview)) {
    const auto answer =
        http::exchange("GET", fmt::format("http://127.0.0.1:{}/json/list", *port), {},
                          std::nullopt, kTargetListTimeout, kLongestTargetList);
    if (answer) {
      // A missing or stale port file, a failed request or a body that is not a JSON array falls
      // through to the process probe.
      if (auto sighting = sighting_in_target_list(answer->body, gate_origin)) return *sighting;
    }
  }
  const auto processes = discovery.window_processes(webview);
  // A failed probe is undecided rather than absent, so it neither ends the watch nor advances the
  // count.
  if (!processes) return WindowSighting::kUndecided;
  return processes->empty() ? WindowSighting::kAbsent : WindowSighting::kPresent;
}

bool WindowWatch::window_gone_after(WindowSighting sighting) {
  switch (sighting) {
    case WindowSighting::kPresent:
      seen_ = true;
      absent_passes_ = 0;
      return false;
    // Undecided resets the count but does not mark the window as seen, and absences before the
    // first sighting never count.
    case WindowSighting::kUndecided:
      absent_passes_ = 0;
      return false;
    case WindowSighting::kAbsent:
      if (seen_) ++absent_passes_;
      return absent_passes_ >= kAbsentPassesToEnd;
  }
  // Reached only for a value outside the enum's named cases.
  return false;
}

bool watch_window(const fs::path& webview, std::string_view gate_origin,
                  const platform::BrowserDiscovery& discovery, std::chrono::milliseconds interval,
                  const std::stop_token& stop) {
  WindowWatch watch;
  while (!watch.window_gone_after(look_for_window(webview, gate_origin, discovery))) {
    // A pass comes before the first wait. A true result from the wait means a stop was requested,
    // so the watch ends with false.
    if (wait_unless_stopped(stop, interval)) return false;
  }
  return true;
}

}  // namespace orvik::window
