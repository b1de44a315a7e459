#pragma once

// The workstation identity: which certificate login on which machine scans and print jobs belong
// to. Its text is compact JSON of "contour", "machine_id" and "thumbprint" in that order; two
// identities are the same when their texts are.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "scanner/scanner_error.hpp"

namespace orvik::scanner {

inline constexpr std::string_view kConnectWithCertificate =
    "Подключите кабинет сертификатом этого рабочего места.";

// The identity of the account status {"connected", "thumbprint", "contour", "machine_id"}: only a
// connected certificate login with a contour has one; otherwise a request error.
[[nodiscard]] std::expected<std::string, ScannerError> compute_identity(
    const nlohmann::json& account_status);

}  // namespace orvik::scanner
