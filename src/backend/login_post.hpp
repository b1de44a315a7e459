#pragma once

// The sign-in exchange with the backend and the messages its failures give the user.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace orvik::backend {

using http::BackendError;

// A failed sign-in, connect or session operation: a message for the user and a machine code
// (possibly empty).
struct LoginError {
  std::string message;
  std::string code;
  bool operator==(const LoginError&) const = default;
};

namespace login_messages {
inline constexpr std::string_view kServer =
    "Не удалось связаться с сервером приложения. Проверьте подключение и доступность сервера, "
    "затем "
    "запустите приложение снова.";
inline constexpr std::string_view kVerify =
    "Не удалось подтвердить сертификат. Проверьте подключение к интернету и носитель электронной "
    "подписи, затем запустите приложение снова.";
inline constexpr std::string_view kUnauthorized =
    "Честный знак не подтвердил сертификат. Проверьте электронную подпись.";
inline constexpr std::string_view kForbidden = "Сертификат не подходит для этого приложения.";
inline constexpr std::string_view kTooManyAttempts =
    "Слишком много попыток входа. Подождите минуту.";
inline constexpr std::string_view kUnavailable =
    "Честный знак временно недоступен. Попробуйте запустить приложение позже.";
inline constexpr std::string_view kOther = "Не удалось связаться с сервером. Попробуйте позже.";
inline constexpr std::string_view kParticipantNotFound =
    "Честный знак не нашёл пользователя для выбранного сертификата в этом контуре. Выберите "
    "сертификат, с которым входите в личный кабинет Честного знака, или другой контур.";
inline constexpr std::string_view kDelegationInvalid =
    "Действующая МЧД для выбранной организации не подтверждена. Проверьте доверенность в Честном "
    "знаке и ИНН доверителя.";
inline constexpr std::string_view kContourNotAllowed =
    "Сервер приложения не работает с выбранным контуром Честного знака. Выберите другой контур.";
}  // namespace login_messages

// The user's message for a failed sign-in exchange (the code stays empty: the backend's code is not
// passed on).
[[nodiscard]] LoginError login_error_for(const http::BackendError& error);

class BackendClient;

// `plain_post` whose answer must be a JSON object; every failure is mapped by `login_error_for`.
[[nodiscard]] std::expected<nlohmann::json, LoginError> login_post(const BackendClient& backend,
                                                                   std::string_view path,
                                                                   const nlohmann::json& body);

}  // namespace orvik::backend
