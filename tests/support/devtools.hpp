#pragma once

// The browser's remote debugging interface as tests use it: the target list over HTTP and single
// commands over the DevTools WebSocket.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvik::testing {

// GET /json/list; an empty array when the browser does not answer.
[[nodiscard]] nlohmann::json devtools_targets(std::uint16_t port);

// The page targets whose URL begins with `prefix`.
[[nodiscard]] nlohmann::json devtools_pages(std::uint16_t port, const std::string& prefix);

// Sends one command to the WebSocket at `websocket_url` and returns its answer message; none when
// the connection failed or closed first (Browser.close may close it before answering).
std::optional<nlohmann::json> devtools_command(
    const std::string& websocket_url, const std::string& method,
    const nlohmann::json& params = nlohmann::json::object());

// Evaluates `expression` in the page (awaiting a promise) and returns its value as JSON; none when
// the command failed or the expression threw.
std::optional<nlohmann::json> devtools_evaluate(const std::string& websocket_url,
                                                const std::string& expression);

// The browser-wide WebSocket address (from /json/version).
[[nodiscard]] std::string devtools_browser_socket(std::uint16_t port);

}  // namespace orvik::testing
