#pragma once

// The answers the gate builds itself (as opposed to answers relayed from the backend). None sets
// CORS headers: the gate is same-origin only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "gate/http_server.hpp"

namespace orvik::gate {

[[nodiscard]] GateResponse text_response(std::uint16_t status, std::string_view text);

[[nodiscard]] GateResponse json_response(std::uint16_t status, const nlohmann::json& value);

// {"error": message} and, when `code` is not empty, "code".
[[nodiscard]] GateResponse json_error(std::uint16_t status, std::string_view message,
                                      std::string_view code = {});

// A one-line HTML page for the system browser with a heading and a message; both are HTML-escaped.
[[nodiscard]] GateResponse page_response(std::uint16_t status, std::string_view title,
                                         std::string_view message);

// 303 to "/", optionally setting a cookie.
[[nodiscard]] GateResponse redirect_home(std::optional<std::string> set_cookie = std::nullopt);

// 403 for a request without the gate cookie: the locked page for a navigation (Sec-Fetch-Dest
// "document", or an Accept that holds "text/html"), the locked JSON otherwise.
[[nodiscard]] GateResponse locked_response(const GateRequest& request);

inline constexpr std::string_view kLockedPage =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>Таврел</title>"
    "<body style=\"font-family:Segoe UI,sans-serif;background:#f3f6f5;color:#12312a;padding:48px\">"
    "<h2>Окно рабочего места открывается из программы «Таврел»</h2>"
    "<p>Нажмите «Открыть рабочее место» в окне Таврела. Этот адрес работает только для окна, "
    "которое "
    "открыла программа.</p></body>";
inline constexpr std::string_view kLockedMessage =
    "Локальный шлюз Таврела доступен только окну рабочего места.";

}  // namespace orvik::gate
