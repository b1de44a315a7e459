#pragma once

// The program's settings from single-value files in the program directory and environment
// variables, and the rules they go through. Nothing is cached: each call reads the current files
// and variables.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvik::platform {
class Environment;
}

namespace orvik::config {

inline constexpr std::string_view kTokenTooShort =
    "Ключ доступа к серверу должен содержать не менее 32 символов.";
inline constexpr std::string_view kOriginNeedsHttps =
    "Для удалённого сервера нужен HTTPS; HTTP доступен только на localhost.";
inline constexpr std::string_view kOriginNotBare =
    "Укажите только адрес сервера без пароля, пути и параметров.";
inline constexpr std::string_view kAllowedListDamaged =
    "Повреждён локальный список разрешённых организаций.";

inline constexpr std::size_t kMinimumTokenLength = 32;  // Unicode scalar values

// ASSISTANT_API_TOKEN, else the file `backend.token`, trimmed. Empty: no token is configured. The
// error is the message for a token shorter than 32 characters.
[[nodiscard]] std::expected<std::string, std::string> configured_api_token(
    const platform::Environment& environment, const std::filesystem::path& settings_directory);

// Accepts an HTTPS origin, or plain HTTP to a loopback host, with nothing but scheme, host and
// port. The accepted text is the input trimmed and without trailing "/", as written (not
// normalised).
[[nodiscard]] std::expected<std::string, std::string> validate_backend_origin(
    std::string_view text);

// The origin line of a `backend.url` file's content: the first trimmed line that is neither empty
// nor a comment ("#..."); nullopt when there is none or the content is not UTF-8 text.
[[nodiscard]] std::optional<std::string> backend_url_line(std::string_view content);

// An INN as the allowed-organisations list and logins take it: 10 or 12 ASCII digits.
[[nodiscard]] bool is_inn(std::string_view text);

// The allowed organisations from `allowed-inns.json`: nullopt when the file is absent (no
// restriction), the set of INNs otherwise; the error is the message for a damaged list.
using AllowedOrganisations = std::optional<std::set<std::string>>;
[[nodiscard]] std::expected<AllowedOrganisations, std::string> allowed_organisations(
    const std::filesystem::path& settings_directory);

// The same, over this process's environment and program directory.
[[nodiscard]] std::expected<std::string, std::string> configured_api_token();
[[nodiscard]] std::expected<AllowedOrganisations, std::string> allowed_organisations();

}  // namespace orvik::config
