#pragma once

// The application state: created once during start-up and shared by reference counting with every thread.
// The const members are fixed at construction; every other member is an object with its own lock.

#include <filesystem>
#include <memory>
#include <string>

#include "account/external_account.hpp"
#include "account/provider_list.hpp"
#include "backend/session_token_source.hpp"

namespace orvik::app {

// What start-up settles before the state exists.
struct StartupFacts {
  std::string backend_origin;
  std::string machine_identity;
  std::filesystem::path webview_directory;
  std::filesystem::path profile_directory;
  bool e2e = false;
  std::shared_ptr<backend::SessionTokenSource> session_manager;
};

struct AppState {
  explicit AppState(StartupFacts facts)
      : backend_origin(std::move(facts.backend_origin)),
        machine_identity(std::move(facts.machine_identity)),
        webview_directory(std::move(facts.webview_directory)),
        profile_directory(std::move(facts.profile_directory)),
        e2e(facts.e2e),
        session_manager(std::move(facts.session_manager)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string backend_origin;  // as configured, without trailing "/"
  const std::string machine_identity;
  const std::filesystem::path webview_directory;
  const std::filesystem::path profile_directory;
  const bool e2e;
  // The certificate session; absent when an API token is configured.
  const std::shared_ptr<backend::SessionTokenSource> session_manager;

  account::ExternalAccountSlot external_account;
  account::ProviderList providers;
};

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace orvik::app
