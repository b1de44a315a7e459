#pragma once

// The application state: created once during start-up and shared by reference counting with every
// thread. The const members are fixed at construction; every other member is an object with its own
// lock.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "account/external_account.hpp"
#include "account/pending_sign_in.hpp"
#include "account/provider_list.hpp"
#include "app/event.hpp"
#include "certificates/certificate_provider.hpp"
#include "platform/processes.hpp"
#include "session/session_manager.hpp"

namespace orvik::app {

// What start-up settles before the state exists.
struct StartupFacts {
  std::string backend_origin;
  std::string machine_identity;
  std::filesystem::path webview_directory;
  std::filesystem::path profile_directory;
  bool e2e = false;
  // The certificate session manager; none when an API token is configured. A token source that is
  // not a session manager (tests of the backend calls) only hands out tokens.
  std::shared_ptr<backend::SessionTokenSource> session_manager;
  // None: a provider over the current user's store.
  std::shared_ptr<certificates::CertificateProvider> certificates;
  // None: the system's.
  const platform::Processes* processes = nullptr;
};

struct AppState {
  explicit AppState(StartupFacts facts)
      : backend_origin(std::move(facts.backend_origin)),
        machine_identity(std::move(facts.machine_identity)),
        webview_directory(std::move(facts.webview_directory)),
        profile_directory(std::move(facts.profile_directory)),
        e2e(facts.e2e),
        session_manager(std::move(facts.session_manager)),
        certificate_session(std::dynamic_pointer_cast<session::SessionManager>(session_manager)),
        certificates(facts.certificates ? std::move(facts.certificates)
                                        : std::make_shared<certificates::CertificateProvider>(
                                              platform::CertificateStore::system())),
        processes(facts.processes ? *facts.processes : platform::Processes::system()) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string backend_origin;  // as configured, without trailing "/"
  const std::string machine_identity;
  const std::filesystem::path webview_directory;
  const std::filesystem::path profile_directory;
  const bool e2e;
  // Where backend calls get the session token; absent when an API token is configured.
  const std::shared_ptr<backend::SessionTokenSource> session_manager;
  // The same object as the certificate session manager: login, state, logout.
  const std::shared_ptr<session::SessionManager> certificate_session;
  // The certificate store with its key-status cache.
  const std::shared_ptr<certificates::CertificateProvider> certificates;
  const platform::Processes& processes;  // starts the system browser opener

  account::ExternalAccountSlot external_account;
  account::PendingSignInSlot pending_sign_in;
  account::ProviderList providers;
  // True while the operator works in the external account's cabinet.
  std::atomic<bool> account_cabinet_selected{false};
  // Raised after every sign-in, logout or account change, so that the signer reacts at once.
  Event signer_wake;
};

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace orvik::app
