#pragma once

// What a failed signature of the login challenge tells the operator.

#include "backend/login_post.hpp"
#include "platform/certificate_store.hpp"

namespace orvik::session {

// The first matching rule: the store's code "key_missing" or "carrier_missing"; another code with a
// message and no HRESULT ("{message} Подключение не завершено."); the HRESULTs of a missing carrier
// or key; a certificate refused by the check before signing (its validity, its chain of trust),
// whose own reason is shown ("{reason} Подключение не завершено.", "signing_unavailable"); anything
// else is the general "signing_unavailable".
[[nodiscard]] backend::LoginError signing_login_error(const platform::ComError& error);

}  // namespace orvik::session
