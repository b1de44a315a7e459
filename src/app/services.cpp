/*
 * Wires the program's long-lived objects once and derives from them the views that other threads
 * use. Members are initialised in the header's declaration order, and each one may use only those
 * declared before it. The sign-in client runs without tokens and the certificate session is made
 * over it. The workstation tokens read from that session and the API token, the main backend
 * client authenticates through them, and the account, scanner and gate bundles hold references to
 * everything above. `account_status` and `login_snapshot` build the identity the scanner delivers
 * under from one session snapshot. `signer` and `diagnostics` hand out reference bundles for those
 * threads, so those bundles must not outlive the object.
 */
#include "app/services.hpp"

#include "account/account.hpp"
#include "app/version.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/files.hpp"
#include "diagnostics/browser_suite.hpp"
#include "scanner/outbox.hpp"
#include "scanner/scanning_backend.hpp"
#include "scanner/store.hpp"
#include "session/session_manager.hpp"
#include "trace/trace.hpp"

namespace orvik::app {

// Order matters: `no_tokens_` precedes `sign_in_backend_`, `session_` is made over that client,
// and `tokens_` reads `session_` and `external_account_`. `settings_directory` is copied into the
// member first and only moved into `gate_` at the end. The scanner lambda's `&protection` and
// `&ports` bind to the objects the facts refer to, not to `facts`, so they stay valid after the
// constructor returns.
Services::Services(ServiceFacts facts)
    : settings_directory_(facts.settings_directory),
      scanner_folder_(facts.profile_directory / "scanner"),
      machine_identity_(facts.machine_identity),
      stop_(facts.stop),
      sign_in_backend_(facts.backend_origin, facts.machine_identity, no_tokens_, facts.stop),
      certificates_(std::move(facts.certificates)),
      session_(facts.make_session ? facts.make_session(sign_in_backend_, certificates_) : nullptr),
      tokens_(session_.get(), facts.api_token, external_account_),
      backend_(facts.backend_origin, facts.machine_identity, tokens_, facts.stop),
      account_{
          .backend = backend_,
          .session = session_.get(),
          .has_api_token = !facts.api_token.empty(),
          .certificates = *certificates_,
          .external_account = external_account_,
          .pending_sign_in = pending_sign_in_,
          .providers = providers_,
          .account_cabinet_selected = account_cabinet_selected_,
          .signer_wake = signer_wake_,
          .processes = facts.processes,
      },
      scanner_([this, folder = scanner_folder_, &protection = facts.protection,
                &ports = facts.serial_ports, make_printer = std::move(facts.make_printer)] {
        // Runs when the slot first makes the scanner, not here. The `identity` and `login`
        // callbacks call back into this object from the scanner's threads, and an empty
        // `make_printer` gives the printer that prints nothing.
        return scanner::ScannerRuntime::create(scanner::RuntimeFacts{
            .folder = folder,
            .backend = scanner::backend_call(backend_),
            .identity = [this] { return account_status(); },
            .printer = make_printer ? make_printer() : std::make_unique<printer::NoPrinters>(),
            .ports = ports,
            .protection = protection,
            .login = [this](bool renewed) { return login_snapshot(renewed); },
            .post_as = scanner::token_post(backend_),
        });
      }),
      gate_{.account = account_,
            .scanner = scanner_,
            .settings_directory = std::move(facts.settings_directory)} {}

// With a session the status comes from one snapshot. Without one (API-token mode) it starts from
// an empty state, and `connected` is taken from whether the account has credentials.
nlohmann::json Services::account_status() {
  if (session_) return account_status_of(session_->snapshot());
  nlohmann::json status = account_status_of({});
  status["connected"] = account::has_credentials(account_);
  return status;
}

nlohmann::json Services::account_status_of(const session::SessionState& state) const {
  // `machine_id` is filled in every case. `contour` and `thumbprint` stay empty and `connected`
  // stays false unless the state is logged in.
  nlohmann::json status{{"connected", false},
                        {"contour", ""},
                        {"machine_id", machine_identity_},
                        {"thumbprint", ""}};
  if (state.logged_in()) {
    status["connected"] = true;
    status["contour"] = state.contour;
    status["thumbprint"] = state.thumbprint;
  }
  return status;
}

scanner::LoginSnapshot Services::login_snapshot(bool renewed) {
  // Without a session, the status and the token come from two separate calls rather than from one
  // snapshot.
  if (!session_) return {.status = account_status(), .bearer_token = tokens_.bearer_token()};
  // Renewed first when due; the one snapshot after it holds the token of the login it describes,
  // whatever sign-in happens meanwhile.
  std::expected<std::string, std::string> renewal;
  // A default-constructed `std::expected` holds a value, so when `renewed` is false the check on
  // `renewal` below passes and the snapshot's token stands.
  if (renewed) renewal = session_->current_token();
  const session::SessionState state = session_->snapshot();
  scanner::LoginSnapshot login{.status = account_status_of(state), .bearer_token = state.token};
  // A failed renewal replaces the token with the renewal's error, so the sender sees the failure
  // while the status still describes the snapshot.
  if (!renewal) login.bearer_token = std::unexpected(renewal.error());
  return login;
}

void Services::start_scanner_for_pending() {
  const std::filesystem::path database = scanner_folder_ / scanner::kDatabaseFileName;
  // No store file means no earlier run left readings, so the scanner is not made.
  if (!exists_as_regular_file(database)) return;
  const auto pending = scanner::pending_count(database);
  // A count that could not be read counts the same as zero: the scanner is left for the window's
  // first request.
  if (!pending || *pending == 0) return;
  trace("the scan store holds {} pending readings: the scanner starts", *pending);
  (void)scanner_.get();  // a failure is traced, and the window's first request tries again
}

// The bundle holds references to this object's members, so the signer thread must be joined before
// this object goes.
signer::SignerServices Services::signer(const platform::UserDataProtection& protection,
                                        std::filesystem::path session_file, Event& ready) {
  return signer::SignerServices{
      .backend = backend_,
      .session = session_.get(),
      .external_account = external_account_,
      .certificates = *certificates_,
      .protection = protection,
      .settings_directory = settings_directory_,
      .session_file = std::move(session_file),
      .wake = signer_wake_,
      .ready = ready,
  };
}

// `gate_origin` and `webview` are copied both into the facts and into the browser suite's own
// facts, which the lambda owns by value together with the program's stop token. The suite runs
// only when the caller invokes it.
diagnostics::DiagnosticsFacts Services::diagnostics(const platform::InstalledSoftware& software,
                                                    std::filesystem::path webview,
                                                    std::string gate_origin, bool e2e) {
  return diagnostics::DiagnosticsFacts{
      .backend = backend_,
      .certificates = *certificates_,
      .software = software,
      .version = std::string(program_version()),
      .settings_directory = settings_directory_,
      .webview_directory = webview,
      .gate_origin = gate_origin,
      .e2e = e2e,
      .browser_suite =
          [facts = diagnostics::BrowserSuiteFacts{
               .gate_origin = gate_origin, .webview = webview, .stop = stop_}] {
            return diagnostics::run_browser_suite(facts);
          },
  };
}

// Each session the factory makes keeps the sign-in client by address. In `Services` that client is
// declared before `session_`, so it is destroyed after the session.
SessionFactory certificate_sessions(std::filesystem::path remembered_file) {
  return [remembered = std::move(remembered_file)](
             const backend::BackendClient& sign_in_backend,
             std::shared_ptr<certificates::CertificateProvider> certificates) {
    return std::make_unique<session::SessionManager>(session::SessionConfig{
        .backend = &sign_in_backend,
        .remembered_file = remembered,
        .certificates = std::move(certificates),
    });
  };
}

}  // namespace orvik::app
