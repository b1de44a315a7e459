#pragma once

// Sign-in with an external identity provider (Google or Yandex) in the operator's system browser:
// the OAuth 2.0 authorisation-code flow with a PKCE verifier (S256). The backend holds the client
// credentials; the program starts the flow, opens the provider's page, takes the redirect on the
// gate's callback and trades the code and verifier for an account token. Nothing is written to
// disk. Thread contract: any gate request thread; the pending sign-in and the account have their
// own locks, never held during a backend call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "account/services.hpp"

namespace orvik::platform {
class Processes;
}

namespace orvik::account {

namespace sign_in_messages {
inline constexpr std::string_view kUnknownProvider = "Неизвестный способ входа.";
inline constexpr std::string_view kStartFailed =
    "Не удалось начать вход. Проверьте подключение к интернету.";
inline constexpr std::string_view kBadAuthorizeAddress = "Сервер вернул неверный адрес входа.";
inline constexpr std::string_view kNotHttps = "Неверный адрес входа.";
inline constexpr std::string_view kBrowserNotStarted = "Не удалось открыть браузер для входа.";
inline constexpr std::string_view kNotExpected =
    "Вход не ожидался или устарел. Начните вход в окне Таврела заново.";
inline constexpr std::string_view kBadCode =
    "Код входа неверен. Начните вход в окне Таврела заново.";
inline constexpr std::string_view kFinishFailed = "Не удалось завершить вход. Начните вход заново.";
inline constexpr std::string_view kBadFinishAnswer = "Сервер вернул неверный ответ входа.";
inline constexpr std::string_view kDoneTitle = "Вход выполнен";
inline constexpr std::string_view kDoneMessage =
    "Вернитесь в окно Таврела. Эту вкладку можно закрыть.";
inline constexpr std::string_view kFailedTitle = "Не удалось войти";
}  // namespace sign_in_messages

// The S256 challenge of a verifier: SHA-256 of its ASCII characters, base64url without padding.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// True when `address` begins with one of the two allowed authorisation prefixes and holds no
// carriage return, line feed or blank.
[[nodiscard]] bool is_allowed_authorize_address(std::string_view address);

// Starts a sign-in with `provider` ("google" or "yandex") whose redirect comes back to the gate on
// `gate_port`: asks the backend for the authorisation address, keeps the verifier as the pending
// sign-in (created at `now()` once the backend has answered) and opens the address in the system browser. Returns the address; the
// error is the operator's message.
[[nodiscard]] std::expected<std::string, std::string> start_external_sign_in(
    AccountServices& services, std::string_view provider, std::uint16_t gate_port,
    const std::function<std::chrono::steady_clock::time_point()>& now);

// Hands an HTTPS address to the platform's browser opener (xdg-open on Linux) without waiting
// for it. The error is the operator's message.
[[nodiscard]] std::expected<void, std::string> open_in_system_browser(
    const platform::Processes& processes, std::string_view address);

// The callback of the provider's redirect with its `code`: uses up the pending sign-in, trades the
// code for the account token and keeps the account, then links it to the certificate session. The
// error is the text of the failure page.
[[nodiscard]] std::expected<void, std::string> finish_external_sign_in(
    AccountServices& services, std::string_view code, std::chrono::steady_clock::time_point now);

}  // namespace orvik::account
