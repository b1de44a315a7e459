#pragma once

// The backend's side of the workstation signer: signer sessions opened by hello, signing jobs
// handed out to long-polled waits in the order they were queued, and the results the workstation
// posts, each checked against the job it answers.
// Thread contract: all members may be called from any thread at once. wait() blocks its caller (a
// connection thread) until a job is queued, the hold time passes or stop() is called.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cades_verify.hpp"
#include "common/mutex.hpp"

namespace orvik::standin {

inline constexpr std::chrono::milliseconds kSignerHold{30'000};
// A workstation counts as connected while a wait is held and this long after its last one.
inline constexpr std::chrono::seconds kSignerConnectedAfterWait{5};

enum class SignerWaitForm { kHeader, kQuery };
enum class SignerWaitRefusal { kHeaderFormRefused, kUnknownSession };

class SignerDesk {
 public:
  // Without a verifier (no signing CA) no signature counts as verified.
  explicit SignerDesk(std::optional<CadesVerifier> verifier) : verifier_(std::move(verifier)) {}
  SignerDesk(const SignerDesk&) = delete;
  SignerDesk& operator=(const SignerDesk&) = delete;

  // Opens a session for a hello whose members have been checked: the id the hello names in
  // "session" when this desk knows it, else a new one (32 base64url characters). The hello is kept
  // with the session; `login_thumbprint` is the certificate of the caller's device login, or "".
  [[nodiscard]] std::string hello(const nlohmann::json& body, std::string login_thumbprint)
      LOCKS_EXCLUDED(mutex_);

  // One wait of session `session`: the text of the next queued job, or {"type": "none"} when none
  // comes within the hold time, the desk stops or `client_left` (when given) says that the client
  // has gone; a job is taken only while the client is there.
  [[nodiscard]] std::expected<std::string, SignerWaitRefusal> wait(
      SignerWaitForm form, std::string_view session, const std::function<bool()>& client_left)
      LOCKS_EXCLUDED(mutex_);

  // Queues `text` (JSON, answered exactly as given) as the answer of a later wait. The job's
  // position in the queue of jobs not yet handed out, 1 for the next one.
  [[nodiscard]] std::size_t queue(std::string text, nlohmann::json job) LOCKS_EXCLUDED(mutex_);

  // The last job queued with the string "id" `id`.
  [[nodiscard]] std::optional<nlohmann::json> job(std::string_view id) const LOCKS_EXCLUDED(mutex_);

  // Records a result body and checks its signature (see results_json).
  void record_result(nlohmann::json body) LOCKS_EXCLUDED(mutex_);

  // Every result received, oldest first: {"body", "verified"}. "verified" is null for a body
  // without "signature" that has "error"; true when the signature verifies against the signing CA
  // and the job with the body's "id" (signed by the job's certificate; attached: the content is
  // the job's text; detached: over the job's text, or over the decoded bytes of a binary job whose
  // SHA-256 is its "data_sha256", which the body repeats); else false. A true entry adds
  // "thumbprint", "subject", "signing_time" and "attributes" (the signed attributes found); a false
  // one adds "problem".
  [[nodiscard]] nlohmann::json results_json() const LOCKS_EXCLUDED(mutex_);
  // The last result entry (as in results_json) whose body's "id" is `job_id`.
  [[nodiscard]] std::optional<nlohmann::json> result_of(std::string_view job_id) const
      LOCKS_EXCLUDED(mutex_);

  // The next header-form waits are answered 422 (refused) or served (not refused).
  void refuse_header_form(bool refused) LOCKS_EXCLUDED(mutex_);
  // How long a wait is held without a job; `hold` is between 1 ms and kSignerHold.
  void set_hold(std::chrono::milliseconds hold) LOCKS_EXCLUDED(mutex_);

  [[nodiscard]] bool connected() const LOCKS_EXCLUDED(mutex_);
  // The last hello's body, null before any.
  [[nodiscard]] nlohmann::json last_hello() const LOCKS_EXCLUDED(mutex_);
  // The certificate the workstation of the last hello signs with: the announced entry whose
  // thumbprint is that of its caller's device login, else the first announced; null when none.
  [[nodiscard]] nlohmann::json signing_certificate() const LOCKS_EXCLUDED(mutex_);
  // {"connected", "hellos", "waits" (served, held or not), "held" (now), "queued" (not yet handed
  // out), "header_form": "accept" or "refuse422", "hold_ms", "last_hello"}.
  [[nodiscard]] nlohmann::json state_json() const LOCKS_EXCLUDED(mutex_);

  // Forgets sessions, jobs, results and counts, and serves both wait forms with the full hold
  // again. Waits held now stay held.
  void reset() LOCKS_EXCLUDED(mutex_);
  // Answers every held and later wait at once, so that the server can stop.
  void stop() LOCKS_EXCLUDED(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::uint64_t serial = 0;
    nlohmann::json hello;
    std::string login_thumbprint;
  };
  struct PendingJob {
    std::string text;
    nlohmann::json job;
  };
  struct Check {
    std::optional<VerifiedSignature> verified;
    std::string problem;
  };

  [[nodiscard]] Check check_signature(const nlohmann::json& body,
                                      const std::optional<nlohmann::json>& job) const;
  [[nodiscard]] bool connected_locked() const EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  const std::optional<CadesVerifier> verifier_;

  mutable Mutex mutex_;
  CondVar changed_{mutex_};  // signalled when a job is queued and on stop
  std::map<std::string, Session, std::less<>> sessions_ GUARDED_BY(mutex_);
  std::uint64_t next_serial_ GUARDED_BY(mutex_) = 0;
  std::string last_session_ GUARDED_BY(mutex_);
  std::deque<PendingJob> pending_ GUARDED_BY(mutex_);
  // Every job queued (the latest last, the oldest forgotten beyond kRememberedJobs), for checks.
  std::deque<nlohmann::json> jobs_ GUARDED_BY(mutex_);
  std::vector<nlohmann::json> results_ GUARDED_BY(mutex_);
  bool header_form_refused_ GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds hold_ GUARDED_BY(mutex_) = kSignerHold;
  std::uint64_t hellos_ GUARDED_BY(mutex_) = 0;
  std::uint64_t waits_ GUARDED_BY(mutex_) = 0;
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::optional<Clock::time_point> last_wait_end_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvik::standin
