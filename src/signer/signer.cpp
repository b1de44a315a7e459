#include "signer/signer.hpp"

#include <exception>
#include <expected>
#include <utility>

#include "account/external_account.hpp"
#include "backend/backend_client.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/event.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"
#include "session/certificate_list.hpp"
#include "session/session.hpp"
#include "signer/job_answer.hpp"
#include "signer/session_file.hpp"
#include "signer/signing_job.hpp"
#include "subject/subject.hpp"
#include "trace/trace.hpp"

namespace orvik::signer {
namespace {

using http::BackendError;

// The certificate login as the signer compares it: the verified thumbprint, or none without a
// certificate session.
using LoginSnapshot = std::optional<std::string>;

enum class SessionEnd { kLoginChanged, kStopped };

constexpr std::string_view kSessionThrew = "the session ended by an exception";
constexpr std::string_view kSessionThrewUnknown = "the session ended by an unknown exception";

// "HTTP 409 reason" for a refused hello: the status, then the answer's "error" string when it has one.
std::string hello_error_text(const BackendError& error) {
  if (error.kind != BackendError::Kind::kHttpStatus) return error.text();
  std::string text = error.text();
  const nlohmann::json body = nlohmann::json::parse(error.body, nullptr, false);
  if (body.is_object()) {
    const auto reason = body.find("error");
    if (reason != body.end() && reason->is_string()) {
      text += ' ';
      text += reason->get_ref<const std::string&>();
    }
  }
  return std::string(trim(text));
}

bool is_signing_job(const JobAnswer& answer) {
  if (!answer.value.is_object()) return false;
  const auto type = answer.value.find("type");
  return type != answer.value.end() && *type == "sign";
}

class SignerLoop {
 public:
  SignerLoop(const SignerServices& services, const std::stop_token& stop)
      : services_(services), stop_(stop) {}

  void run() {
    session_id_ = load_signer_session(services_.session_file, services_.protection);
    while (!stop_.stop_requested()) {
      if (!should_run_session()) {
        // An operator signed in through an external provider, without a certificate: nothing to
        // sign with until a certificate login.
        (void)services_.wake.wait_for(kAccountWait);
        continue;
      }
      const auto ended = run_guarded_session();
      if (ended) continue;  // the login changed, or the program ends
      trace("signer error: {}", ended.error());
      (void)services_.wake.wait_for(kErrorPause);
    }
  }

 private:
  [[nodiscard]] bool should_run_session() const {
    if (services_.session != nullptr && services_.session->is_logged_in()) return true;
    return services_.external_account.token().empty();
  }

  // One session, whatever it throws: an exception ends that session as any failure does, and the
  // thread pauses and opens a new one. Only the exception's kind is told: its text may hold what a
  // library saw of an answer or a document.
  [[nodiscard]] std::expected<SessionEnd, std::string> run_guarded_session() {
    try {
      return run_session();
    } catch (const std::exception&) {
      return std::unexpected(std::string(kSessionThrew));
    } catch (...) {
      return std::unexpected(std::string(kSessionThrewUnknown));
    }
  }

  [[nodiscard]] LoginSnapshot login() const {
    if (services_.session == nullptr) return std::nullopt;
    return services_.session->verified_thumbprint();
  }

  [[nodiscard]] std::expected<SessionEnd, std::string> run_session() {
    // The login this session serves, taken before anything is announced: a login that changes
    // while the certificates are listed or the hello is on its way is seen at the first poll, and
    // the session it opened under the old login ends there.
    const LoginSnapshot at_start = login();
    trace("signer lists certificates");
    const Announcement announcement =
        announce_certificates(services_.certificates,
                              config::allowed_organisations(services_.settings_directory));

    trace("signer says hello");
    const auto answer = services_.backend.post("/api/signer/hello", hello_body(announcement, session_id_));
    if (!answer) {
      if (stop_.stop_requested()) return SessionEnd::kStopped;
      return std::unexpected(hello_error_text(answer.error()));
    }
    const auto issued = answer->is_object() ? answer->find("session") : answer->end();
    if (!answer->is_object() || issued == answer->end() || !issued->is_string()) {
      return std::unexpected(std::string(kNoSignerSession));
    }
    std::string issued_id = issued->get<std::string>();
    if (issued_id != session_id_) {
      // A failure to keep it is not reported: the id still serves this run.
      (void)store_signer_session(services_.session_file, issued_id, services_.protection);
    }
    session_id_ = std::move(issued_id);
    trace("signer ready");
    services_.ready.signal();

    for (;;) {
      if (stop_.stop_requested()) return SessionEnd::kStopped;
      if (login() != at_start) return SessionEnd::kLoginChanged;
      auto waited = wait_for_job();
      if (!waited) {
        if (stop_.stop_requested()) return SessionEnd::kStopped;
        return std::unexpected(waited.error().text());
      }
      if (!is_signing_job(*waited)) continue;

      const auto allowed = config::allowed_organisations(services_.settings_directory);
      const config::AllowedOrganisations no_list;
      const LoginSnapshot login_thumbprint = login();
      const JobChecks checks{
          .allowed = allowed ? *allowed : no_list,
          .login_thumbprint = login_thumbprint,
          .announced = announcement.certificates,
      };
      if (auto handled = handle_signing_job(std::move(*waited), checks, services_.certificates,
                                            session_id_, services_.backend);
          !handled) {
        return std::unexpected(std::move(handled.error()));
      }
    }
  }

  // One long poll, in the header form until the backend refuses it with 422, then in the query form
  // for the rest of the thread's life. The poll ends early only when the signer stops: a poll that
  // the signer dropped could take a job with it, so a change of login waits for the poll's answer.
  // An answer that is not JSON fails as any backend call's does.
  [[nodiscard]] std::expected<JobAnswer, BackendError> wait_for_job() {
    auto body = wait_body();
    if (!body) return std::unexpected(std::move(body.error()));
    auto answer = read_job_answer(std::move(*body));
    if (!answer) return std::unexpected(BackendError::invalid(std::string(http::kAnswerNotJson)));
    return std::move(*answer);
  }

  [[nodiscard]] std::expected<std::string, BackendError> wait_body() {
    const http::ExchangeControl control{
        .time_is_up = [this] { return stop_.stop_requested(); },
    };
    if (!use_query_form_) {
      auto answer = services_.backend.get_body("/api/signer/wait",
                                               {{"X-Orvik-Signer-Session", session_id_}}, control);
      if (answer || answer.error().kind != BackendError::Kind::kHttpStatus ||
          answer.error().status != 422) {
        return answer;
      }
      use_query_form_ = true;
    }
    return services_.backend.get_body("/api/signer/wait?session=" + form_encode(session_id_), {},
                                      control);
  }

  const SignerServices& services_;
  const std::stop_token& stop_;
  std::string session_id_;
  bool use_query_form_ = false;
};

}  // namespace

Announcement announce_certificates(
    const certificates::CertificateProvider& certificates,
    const std::expected<config::AllowedOrganisations, std::string>& allowed) {
  Announcement announcement;
  if (!allowed) {
    announcement.error = allowed.error();
    return announcement;
  }
  const auto listed = certificates.list_certificates();
  if (!listed) {
    announcement.error = listed.error().message;
    return announcement;
  }
  for (const auto& certificate : *listed) {
    const subject::SubjectFields fields = subject::parse_subject(certificate.subject);
    if (*allowed && !(*allowed)->contains(fields.inn)) continue;
    announcement.certificates.push_back({
        {"thumbprint", certificate.thumbprint},
        {"label", session::certificate_label(certificate.subject, certificate.valid_to,
                                             certificate.thumbprint)},
        {"organization", fields.organization},
        {"person", fields.person},
        {"inn", fields.inn},
        {"subject", certificate.subject},
    });
  }
  return announcement;
}

nlohmann::json hello_body(const Announcement& announcement, std::string_view session_id) {
  return {
      {"certificates", announcement.certificates},
      {"error", announcement.error},
      {"session", session_id},
      {"signing_encodings", {"utf8", "base64"}},
  };
}

void run_signer(const SignerServices& services, const std::stop_token& stop) {
  // A stop ends the pauses at once.
  const std::stop_callback wake_on_stop(stop, [&services] { services.wake.signal(); });
  SignerLoop(services, stop).run();
}

std::jthread start_signer(const SignerServices& services) {
  return start_thread("orvik-signer",
                      [services](std::stop_token stop) { run_signer(services, stop); });
}

}  // namespace orvik::signer
