#include "session/signing_errors.hpp"

#include <string_view>

#include "common/text.hpp"
#include "session/session_manager.hpp"

namespace orvik::session {
namespace {

// Besides the store's own codes, a carrier pulled out while signing and a missing key set.
constexpr std::uint32_t kCardRemoved = 0x80100069;
constexpr std::uint32_t kKeySetMissing = 0x80090016;

// The certificate check before signing: the certificate's own validity and its chain of trust
// (the store's refusals, every HRESULT of the certificate facility, a bad signature in the chain,
// a revoked certificate or a revocation that cannot be checked).
constexpr std::uint32_t kRevoked = 0x80092010;
constexpr std::uint32_t kNoRevocationCheck = 0x80092012;
constexpr std::uint32_t kRevocationOffline = 0x80092013;

bool is_certificate_check(std::uint32_t hresult) {
  return (hresult & 0xFFFF0000U) == 0x800B0000U ||
         hresult == platform::kHresultBadCertificateSignature || hresult == kRevoked ||
         hresult == kNoRevocationCheck || hresult == kRevocationOffline;
}

constexpr std::size_t kHresultSuffixSize = 13;  // " (0x800B010A)"

bool is_hresult_suffix(std::string_view text) {
  if (text.size() != kHresultSuffixSize || !text.starts_with(" (0x") || !text.ends_with(")")) {
    return false;
  }
  for (char c : text.substr(4, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a failed call says for itself: the COM error's message without the member it names
// ("SignCades: ") and without the HRESULT after it (" (0x800B010A)").
std::string_view description_of(std::string_view message) {
  if (message.size() >= kHresultSuffixSize &&
      is_hresult_suffix(message.substr(message.size() - kHresultSuffixSize))) {
    message.remove_suffix(kHresultSuffixSize);
  }
  const auto colon = message.find(": ");
  const bool names_member =
      colon != std::string_view::npos && message.substr(0, colon).find(' ') == std::string_view::npos;
  if (names_member) message.remove_prefix(colon + 2);
  return trim(message);
}

backend::LoginError key_missing() {
  return {std::string(session_messages::kKeyMissing), "key_missing"};
}
backend::LoginError carrier_missing() {
  return {std::string(session_messages::kCarrierMissing), "carrier_missing"};
}

}  // namespace

backend::LoginError signing_login_error(const platform::ComError& error) {
  if (error.code == "key_missing") return key_missing();
  if (error.code == "carrier_missing") return carrier_missing();
  if (!error.code.empty() && !error.hresult && !error.message.empty()) {
    return {error.message + std::string(session_messages::kNotCompleted), "signing_unavailable"};
  }
  if (error.hresult == platform::kHresultNoCarrier || error.hresult == kCardRemoved)
    return carrier_missing();
  if (error.hresult == platform::kHresultNoKey || error.hresult == kKeySetMissing)
    return key_missing();
  // A certificate refused by the check before signing: its reason is the operator's lead, where
  // the general advice about the carrier and CryptoPro would send them the wrong way.
  if (error.hresult && is_certificate_check(*error.hresult)) {
    if (const std::string_view reason = description_of(error.message); !reason.empty()) {
      return {std::string(reason) + std::string(session_messages::kNotCompleted),
              "signing_unavailable"};
    }
  }
  return {std::string(session_messages::kSigningUnavailable), "signing_unavailable"};
}

}  // namespace orvik::session
