#pragma once

// The certificates this workstation can log in with, as the window lists them before connecting,
// with the key status of the remembered certificate. Reads the store on the calling thread (the one
// place where the window waits for it).

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvik::certificates {
class CertificateProvider;
}

namespace orvik::session {

class Session;

inline constexpr std::string_view kCertificateListFailed =
    "Не удалось прочитать сертификаты. Проверьте, что установлен КриптоПро CSP и подключён "
    "носитель.";

// "{subject} · до {valid_to} · {last 8 thumbprint characters}", the subject as people read it
// (subject::readable_subject) with its line feeds as spaces, cut to 87 characters and "…" when
// longer than 90.
[[nodiscard]] std::string certificate_label(std::string_view subject, std::string_view valid_to,
                                            std::string_view thumbprint);

// {"items": [{"thumbprint", "label", "organization", "person", "inn", "valid_to"}...], "error": "",
// "code", "message"} (the key status, which is also cached for the remembered certificate), or on
// any failure {"items": [], "error": message}. Certificates of organisations that an enforced
// allowed-organisations list leaves out are not listed.
// `session` is none when an API token is configured; the allowed-organisations list is read from
// `settings_directory`.
[[nodiscard]] nlohmann::json certificate_list(certificates::CertificateProvider& certificates,
                                              const Session* session,
                                              const std::filesystem::path& settings_directory);

}  // namespace orvik::session
