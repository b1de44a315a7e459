#pragma once

// The program's long-lived objects, wired once: the backend clients, the certificate provider, the
// certificate session (none when an API token is configured), the account slots and the services
// the account module and the gate work with. Created by start-up (and by tests) before any thread
// that uses them and destroyed after every such thread has been joined.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "account/external_account.hpp"
#include "account/pending_sign_in.hpp"
#include "account/provider_list.hpp"
#include "account/services.hpp"
#include "backend/backend_client.hpp"
#include "common/event.hpp"
#include "diagnostics/diagnostics.hpp"
#include "gate/gate.hpp"
#include "scanner/runtime.hpp"
#include "session/session.hpp"
#include "signer/signer.hpp"

namespace orvik::certificates {
class CertificateProvider;
}
namespace orvik::platform {
class InstalledSoftware;
class Processes;
class SerialPorts;
class UserDataProtection;
}

namespace orvik::app {

// Makes the certificate session over the client of the sign-in exchanges and the provider.
using SessionFactory = std::function<std::unique_ptr<session::Session>(
    const backend::BackendClient& sign_in_backend,
    std::shared_ptr<certificates::CertificateProvider> certificates)>;

// The factory of the program's certificate sessions (session::SessionManager), which remember
// their login in `remembered_file`.
[[nodiscard]] SessionFactory certificate_sessions(std::filesystem::path remembered_file);

struct ServiceFacts {
  std::string backend_origin;  // without trailing "/"
  std::string machine_identity;
  std::filesystem::path settings_directory;
  // The configured API token; empty: certificate sessions (made by `make_session`).
  std::string api_token;
  SessionFactory make_session;  // empty: no session
  std::shared_ptr<certificates::CertificateProvider> certificates;
  const platform::Processes& processes;
  // Requested when the program ends: every backend exchange in flight ends early.
  std::stop_token stop;
  // The program's state folder (the scanner keeps its files in `scanner` there).
  std::filesystem::path profile_directory;
  // Seals the user's secrets kept on disk (the outbox key); outlives the services.
  const platform::UserDataProtection& protection;
  const platform::SerialPorts& serial_ports;
  // Makes the scanner's printer back-end when the scanner starts; empty: the one that prints nothing.
  std::function<std::unique_ptr<printer::LabelPrinter>()> make_printer;
};

class Services {
 public:
  explicit Services(ServiceFacts facts);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  [[nodiscard]] account::AccountServices& account() { return account_; }
  [[nodiscard]] gate::GateServices& gate() { return gate_; }
  [[nodiscard]] session::Session* session() { return session_.get(); }
  [[nodiscard]] const backend::BackendClient& sign_in_backend() const { return sign_in_backend_; }
  [[nodiscard]] account::ProviderList& providers() { return providers_; }
  [[nodiscard]] scanner::ScannerSlot& scanner() { return scanner_; }
  // Makes the scanner now when its store holds readings an earlier run left pending, so that its
  // sender delivers them without waiting for the window's first scanner request.
  void start_scanner_for_pending();

  // The account status the workstation identity is computed from: {"connected", "contour",
  // "machine_id", "thumbprint"}, the certificate's only while its session is logged in.
  [[nodiscard]] nlohmann::json account_status();
  // The account status with the bearer token of the same login, taken from one snapshot of the
  // certificate session (renewed first when `renewed` and about to expire): what the scanner's
  // sender delivers a reading under.
  [[nodiscard]] scanner::LoginSnapshot login_snapshot(bool renewed);

  // What the signer thread works with; `protection` and `ready` outlive the thread.
  [[nodiscard]] signer::SignerServices signer(const platform::UserDataProtection& protection,
                                              std::filesystem::path session_file, Event& ready);

  // What the diagnostics thread works with, for the window of `webview` on the gate at
  // `gate_origin`; `software` outlives the thread. The browser suite is left to the caller.
  [[nodiscard]] diagnostics::DiagnosticsFacts diagnostics(
      const platform::InstalledSoftware& software, std::filesystem::path webview,
      std::string gate_origin, bool e2e);

 private:
  [[nodiscard]] nlohmann::json account_status_of(const session::SessionState& state) const;

  const std::filesystem::path settings_directory_;
  const std::filesystem::path scanner_folder_;
  const std::string machine_identity_;
  const std::stop_token stop_;  // the program's end
  backend::NoTokens no_tokens_;
  const backend::BackendClient sign_in_backend_;
  const std::shared_ptr<certificates::CertificateProvider> certificates_;
  const std::unique_ptr<session::Session> session_;
  account::ExternalAccountSlot external_account_;
  account::PendingSignInSlot pending_sign_in_;
  account::ProviderList providers_;
  std::atomic<bool> account_cabinet_selected_{false};
  Event signer_wake_;
  account::WorkstationTokens tokens_;
  const backend::BackendClient backend_;
  account::AccountServices account_;
  // Made by the first scanner request; its threads use the members above and end first.
  scanner::ScannerSlot scanner_;
  gate::GateServices gate_;
};

}  // namespace orvik::app
