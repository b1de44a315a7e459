#include "platform/certificate_store.hpp"

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <memory>

#include "platform/cades_certificate_store.hpp"
#include "platform/windows/automation_com.hpp"

namespace orvik::platform {
namespace {

// The machine's local time now, as the component's dates are given.
AutomationDate local_now() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  double days = 0;
  if (!::SystemTimeToVariantTime(&now, &days)) return AutomationDate{0};
  return AutomationDate{days};
}

}  // namespace

const CertificateStore& CertificateStore::system() {
  static const std::unique_ptr<CertificateStore> store =
      cades_certificate_store(win::com_automation(), local_now);
  return *store;
}

}  // namespace orvik::platform
