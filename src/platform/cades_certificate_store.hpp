#pragma once

// The certificate store over the CAdESCOM automation component: the store "My" of the current
// user opened through "CAdESCOM.Store", certificates read through their automation members, and
// CAdES-BES signatures made by "CAdESCOM.CPSigner" and "CAdESCOM.CadesSignedData". Every call
// creates its own objects on the calling thread through the runtime it was given.
// Thread contract: any thread may call any operation; the store keeps no state between calls.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/automation.hpp"
#include "platform/certificate_store.hpp"

namespace orvik::platform {

inline constexpr std::string_view kCadesComponentMissing =
    "Не найден КриптоПро ЭЦП Browser plug-in (CAdESCOM). Установите КриптоПро CSP и плагин.";

// The HRESULT of a value of the wrong kind (DISP_E_TYPEMISMATCH).
inline constexpr std::uint32_t kHresultTypeMismatch = 0x80020005;

// "dd.mm.yyyy" of an automation date; empty for a date outside the years 100 to 9999.
[[nodiscard]] std::string automation_date_text(AutomationDate date);

// The store over `runtime`, which must outlive it; `now` gives the current local time as an
// automation date, the one every validity is compared with.
[[nodiscard]] std::unique_ptr<CertificateStore> cades_certificate_store(
    const AutomationRuntime& runtime, std::function<AutomationDate()> now);

}  // namespace orvik::platform
