#include "session/signing_errors.hpp"

#include "session/session_manager.hpp"

namespace orvik::session {
namespace {

// Besides the store's own codes, a carrier pulled out while signing and a missing key set.
constexpr std::uint32_t kCardRemoved = 0x80100069;
constexpr std::uint32_t kKeySetMissing = 0x80090016;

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
  return {std::string(session_messages::kSigningUnavailable), "signing_unavailable"};
}

}  // namespace orvik::session
