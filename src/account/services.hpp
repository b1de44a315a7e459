#pragma once

// What the account module works with, wired by the program's composition root: the backend client,
// the certificate session (none when an API token is configured), the certificate provider, the
// external account with its pending sign-in, the providers list, the cabinet flag, the signer's wake
// event and the system browser opener. Every referenced object outlives the services.

#include <atomic>

#include "account/external_account.hpp"
#include "account/pending_sign_in.hpp"
#include "account/provider_list.hpp"
#include "backend/backend_client.hpp"

namespace orvik {
class Event;
}
namespace orvik::certificates {
class CertificateProvider;
}
namespace orvik::platform {
class Processes;
}
namespace orvik::session {
class Session;
}

namespace orvik::account {

struct AccountServices {
  const backend::BackendClient& backend;
  // None when an API token is configured.
  session::Session* session;
  // Whether a valid API token is configured (the credentials when there is no session).
  bool has_api_token;
  certificates::CertificateProvider& certificates;
  ExternalAccountSlot& external_account;
  PendingSignInSlot& pending_sign_in;
  ProviderList& providers;
  // True while the operator works in the external account's cabinet.
  std::atomic<bool>& account_cabinet_selected;
  // Raised after every sign-in, logout or account change, so that the signer reacts at once.
  Event& signer_wake;
  const platform::Processes& processes;  // starts the system browser opener
};

// The bearer token of backend calls: the session token when a certificate session exists (it may
// renew the session first), else the configured API token; when that is empty, an unexpired
// external account token.
class WorkstationTokens final : public backend::TokenSource {
 public:
  WorkstationTokens(session::Session* session, std::string api_token,
                    ExternalAccountSlot& external_account);

  [[nodiscard]] std::expected<std::string, std::string> bearer_token() override;

 private:
  // Constant after construction.
  session::Session* const session_;
  const std::string api_token_;
  ExternalAccountSlot& external_account_;
};

}  // namespace orvik::account
