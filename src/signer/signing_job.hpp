#pragma once

// Signing jobs: a wait answer of the signer session whose "type" is "sign". A job is checked
// strictly (the workstation signs with a qualified certificate at the backend's request), signed at
// most once and answered once; nothing about it is kept.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "signer/job_answer.hpp"

namespace orvik::backend {
class BackendClient;
}
namespace orvik::certificates {
class CertificateProvider;
}

namespace orvik::signer {

// The messages of a refused job, in the order the checks run.
inline constexpr std::string_view kBadJobId = "Неверный идентификатор задания подписи.";
inline constexpr std::string_view kBadJobShape = "Неверный формат или размер задания подписи.";
inline constexpr std::string_view kBadEncoding = "Неверная кодировка задания подписи.";
inline constexpr std::string_view kBinaryOnlyDetached =
    "Бинарный документ поддерживает только откреплённую подпись.";
inline constexpr std::string_view kBadLengthOrHash = "Неверная длина или hash бинарного задания.";
inline constexpr std::string_view kNotStrictBase64 =
    "Бинарный документ должен иметь строгую кодировку base64.";
inline constexpr std::string_view kBytesDoNotMatch =
    "Байты документа не совпадают с проверенным hash/длиной.";
inline constexpr std::string_view kBadThumbprint = "Неверный отпечаток сертификата задания подписи.";
inline constexpr std::string_view kNotLoginCertificate =
    "Для подписи нужен сертификат, проверенный при входе в приложение.";
inline constexpr std::string_view kNotAllowedHere =
    "Сертификат или организация не разрешены локальными настройками теста.";

inline constexpr std::size_t kMaxDocumentBytes = 10'000'000;
// The base64 length of kMaxDocumentBytes.
inline constexpr std::size_t kMaxBase64Characters = 13'333'336;

// What a job is checked against, read afresh for each job.
struct JobChecks {
  // The allowed organisations (a damaged list counts as none).
  const config::AllowedOrganisations& allowed;
  // The certificate verified at login: nullopt when there is no certificate session (an API token
  // is configured); empty when nobody is logged in.
  const std::optional<std::string>& login_thumbprint;
  // The certificates the session announced in its hello.
  const nlohmann::json& announced;
};

struct ValidatedJob {
  enum class Kind { kText, kBinary };
  Kind kind = Kind::kText;
  std::string bytes;  // text: the UTF-8 bytes as received; binary: the decoded bytes
  std::string id;
  std::string thumbprint;  // upper case
  std::string data_sha256;  // binary only
  bool detached = false;
};

// The job when it passes every check, else the message of the first check it fails. A job comes
// as a JSON tree, or as the signer reads a wait answer (its "data" apart, which the checks use up:
// a binary document is decoded in the memory of its text): the checks are the same.
[[nodiscard]] std::expected<ValidatedJob, std::string_view> validate_signing_job(
    const nlohmann::json& job, const JobChecks& checks);
[[nodiscard]] std::expected<ValidatedJob, std::string_view> validate_signing_job(
    JobAnswer&& job, const JobChecks& checks);

// The result body of a job: checked, signed when it passes, with the signer session id.
[[nodiscard]] nlohmann::json signing_result(const nlohmann::json& job, const JobChecks& checks,
                                            const certificates::CertificateProvider& certificates,
                                            std::string_view session_id);
[[nodiscard]] nlohmann::json signing_result(JobAnswer&& job, const JobChecks& checks,
                                            const certificates::CertificateProvider& certificates,
                                            std::string_view session_id);

// Signs the job and posts its result body. The error is the text of a failed post, which ends the
// signer session.
[[nodiscard]] std::expected<void, std::string> handle_signing_job(
    JobAnswer&& job, const JobChecks& checks, const certificates::CertificateProvider& certificates,
    std::string_view session_id, const backend::BackendClient& backend);

}  // namespace orvik::signer
