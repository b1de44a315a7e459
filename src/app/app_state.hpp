#pragma once

// The application state: created once during start-up and shared by reference counting with every
// thread. Members are constant after construction unless a member says what guards it.

#include <filesystem>
#include <memory>
#include <string>

namespace orvik::app {

struct AppState {
  std::string backend_origin;  // as configured, without trailing "/"
  std::string machine_identity;
  std::filesystem::path webview_directory;
  std::filesystem::path profile_directory;
  std::string configured_api_token;  // empty when none is configured
  bool e2e = false;
};

using SharedAppState = std::shared_ptr<const AppState>;

}  // namespace orvik::app
