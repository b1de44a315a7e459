#pragma once

// The browser suite (diagnostic kind "own-app-e2e-v1"): from inside the workstation window, checks
// that the web application loaded and works end to end, and takes a screenshot of it. It talks to
// the window's browser over the DevTools protocol, which the browser opens on the loopback address
// in E2E mode only: the port the browser wrote into `DevToolsActivePort`, the target list, and the
// WebSocket of the window's own page, the one page whose URL has the gate's origin. No other page
// of the browser is ever touched.
//
// Thread contract: run_browser_suite keeps nothing between calls and may run on any thread; each
// run opens and closes its own HTTP request, connection and WebSocket. It blocks for at most 5
// seconds for the target list, 5 for the connection, 90 for the WebSocket handshake and 90 for each
// of its two commands, or until the stop is requested.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvik::diagnostics {

// The largest DevTools message (or frame) the suite reads; a larger one fails the run.
inline constexpr std::size_t kLongestDevToolsMessage = 6'000'000;
// How long a DevTools command may take, from sending it to its answer.
inline constexpr std::chrono::seconds kDevToolsCommandDeadline{90};
// The longest screenshot text kept; a longer one is left out of the result.
inline constexpr std::size_t kLongestScreenshotText = 2'999'999;

inline constexpr std::string_view kScreenshotName = "desktop-app.png";
inline constexpr std::string_view kScriptFailedDetail = "Own application browser script failed";
// The error of a run that ended because its stop was requested.
inline constexpr std::string_view kBrowserSuiteStopped = "the browser suite was stopped";

struct BrowserSuiteFacts {
  // The gate's origin as the window's page has it, for example "http://127.0.0.1:40125"; only its
  // scheme, host and port count.
  std::string gate_origin;
  // The browser's user data directory of the window, where it writes `DevToolsActivePort`.
  std::filesystem::path webview;
  // Once requested, the run ends at once with an error.
  std::stop_token stop;
};

// Runs the suite: {"version", "checks": the checks the page script made, then a failed
// "browser_suite" check when the script threw, "screenshots": [] or [{"name": "desktop-app.png",
// "png_base64"}]}. The error says which step failed: no debugging port, no target list, no window
// page of the gate's origin, no connection, a failed or late command, a message over the limit;
// kBrowserSuiteStopped when the stop was requested.
[[nodiscard]] std::expected<nlohmann::json, std::string> run_browser_suite(
    const BrowserSuiteFacts& facts);

// The pieces of a run that need no browser, for the tests.

// The check script evaluated in the page: an asynchronous function, called at once, whose promise
// resolves to the checks array (1,664 bytes of UTF-8).
[[nodiscard]] std::string_view browser_check_script();

// The port in a `DevToolsActivePort` file's text: its first line without surrounding white space,
// an optional "+", then a decimal number from 1 to 65535; none otherwise.
[[nodiscard]] std::optional<std::uint16_t> devtools_port_in(std::string_view port_file);

// The `webSocketDebuggerUrl` of the window's page in a target list: the first object of the array,
// in its order, with "type" "page", a "url" of the gate's origin (default ports counted) and a
// "webSocketDebuggerUrl" of the scheme ws on 127.0.0.1 or localhost with the explicit port `port`.
// None when there is no such target, `targets` is not an array, or `gate_origin` is no URL.
[[nodiscard]] std::optional<std::string> window_page_socket(const nlohmann::json& targets,
                                                           std::string_view gate_origin,
                                                           std::uint16_t port);

// The checks of a Runtime.evaluate result: its "result"."value" when that is an array (else none),
// followed by the failed "browser_suite" check when the result carries "exceptionDetails".
[[nodiscard]] nlohmann::json checks_of_evaluation(const nlohmann::json& evaluation);

// The screenshots of a Page.captureScreenshot result: one {"name", "png_base64"} with its "data" as
// received when that is a string of 1 to kLongestScreenshotText characters in strict standard
// base64, else none.
[[nodiscard]] nlohmann::json screenshots_of_capture(const nlohmann::json& capture);

}  // namespace orvik::diagnostics
