#pragma once

// The signer: a thread, "orvik-signer", that lets the backend have documents signed on this
// workstation for the life of the program. It opens a signer session (a hello that announces the
// certificates that may sign and gets a session id back), then long-polls the backend for signing
// jobs and answers each. Any failure ends the session, an exception thrown inside it too; the trace
// says "signer error: ..." and a pause of at most 3 seconds follows, cut short by the wake event,
// and a new session begins. A change of the certificate login ends the
// session, without a pause, as soon as the poll in flight has its answer.
//
// Thread contract: the signer's state (the session id, the wait form, the announced list) belongs to
// its thread alone, and so does the session file. The wake and ready events are shared through
// their own locks. No lock is held across a backend call. The services outlive the thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"

namespace orvik {
class Event;
}
namespace orvik::account {
class ExternalAccountSlot;
}
namespace orvik::backend {
class BackendClient;
}
namespace orvik::certificates {
class CertificateProvider;
}
namespace orvik::platform {
class UserDataProtection;
}
namespace orvik::session {
class Session;
}

namespace orvik::signer {

inline constexpr std::string_view kNoSignerSession = "Сервер не выдал сеанс подписи.";

// The longest pause after a failed session, and the longest wait for a sign-in while an external
// account (without a certificate) is signed in; the wake event cuts both short.
inline constexpr std::chrono::seconds kErrorPause{3};
inline constexpr std::chrono::seconds kAccountWait{30};

struct SignerServices {
  const backend::BackendClient& backend;
  // None when an API token is configured.
  session::Session* session;
  account::ExternalAccountSlot& external_account;
  const certificates::CertificateProvider& certificates;
  const platform::UserDataProtection& protection;
  // Where `allowed-inns.json` is read from, afresh for every hello and job.
  std::filesystem::path settings_directory;
  // `signer.session` in the profile folder.
  std::filesystem::path session_file;
  // Raised by the gate after a sign-in, a logout or an account change.
  Event& wake;
  // Raised after every successful hello; start-up waits on it before the window opens.
  Event& ready;
};

// One element of the hello's "certificates": thumbprint, label, organization, person, inn, subject.
// The announced list holds the certificates of the store that may sign and whose organisation the
// allowed-organisations list (when there is one) names; "error" explains an empty list.
struct Announcement {
  nlohmann::json certificates = nlohmann::json::array();
  std::string error;
};
[[nodiscard]] Announcement announce_certificates(
    const certificates::CertificateProvider& certificates,
    const std::expected<config::AllowedOrganisations, std::string>& allowed);

// The body of a hello: {"certificates", "error", "session", "signing_encodings"}.
[[nodiscard]] nlohmann::json hello_body(const Announcement& announcement,
                                        std::string_view session_id);

// Runs the signer on the calling thread until `stop` is requested. Backend exchanges in flight end
// within about a second of the stop (the program's own stop ends them at once).
void run_signer(const SignerServices& services, const std::stop_token& stop);

// Starts the signer thread. Its owner stops it by destroying the thread (or requesting its stop).
[[nodiscard]] std::jthread start_signer(const SignerServices& services);

}  // namespace orvik::signer
