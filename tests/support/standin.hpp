#pragma once

// The stand-in backend as the tests use it: the built standin-backend program on 127.0.0.1 with a
// free port (HTTPS with a fresh test CA on request), its control API, and a small HTTP client for
// talking to it.
// Thread contract: a Standin is used by one test thread; http_request() may run on any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace orvik::platform {
class ChildProcess;
}

namespace orvik::testing {

// The standin-backend program this build starts; empty when the build has none for its own system
// (a cross-built test then reaches a stand-in its launcher started, see kStandinOriginVariable).
inline const std::filesystem::path kStandinPath = ORVIK_STANDIN_PATH;

// When this environment variable holds an origin ("http://127.0.0.1:PORT"), the process does not
// start a stand-in: its launcher started a fresh one with default options for this one test process
// and ends it afterwards. Standin::start hands it out once, for default options only.
inline constexpr const char* kStandinOriginVariable = "ORVIK_STANDIN_ORIGIN";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in this order, after the client's own Host line
  std::optional<std::string> body;  // none: no body
  std::filesystem::path ca_file;    // trusted CA for https; empty: the system's store
  std::chrono::milliseconds timeout{30'000};
  std::string resolve;  // a curl "HOST:PORT:ADDRESS" entry, to reach a name without DNS
};

struct HttpReply {
  long status = 0;
  HeaderList headers;  // as received, in order
  std::string body;

  // The value of the first header named `name` (ASCII case ignored), or "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// One exchange on a fresh connection (no proxy). The error is the client's error text.
[[nodiscard]] std::expected<HttpReply, std::string> http_request(const HttpRequest& request);

// A refusal of the next logins (the control API's /__standin/sign-in/refusals).
struct LoginRefusal {
  unsigned status = 401;  // 400 to 599
  std::string code;       // the "code" member of the refusal; may be empty
  std::string error;      // the "error" member; empty: the stand-in's own text
  std::uint64_t times = 1;
  bool at_finish = false;  // refuse the finish of the login instead of its start
};

// Exchanges counted since the start or the last reset_sign_in_counts().
struct SignInCounts {
  std::uint64_t login_starts = 0;
  std::uint64_t login_finishes = 0;
  std::uint64_t logins = 0;  // device tokens issued
  std::uint64_t login_failures = 0;
  std::uint64_t oauth_starts = 0;
  std::uint64_t oauth_finishes = 0;
  std::uint64_t oauth_sign_ins = 0;  // account tokens issued
  friend bool operator==(const SignInCounts&, const SignInCounts&) = default;
};

// A power of attorney the stand-in knows: the certificate holder `agent_inn` acts for
// `principal_inn`. The stand-in hands the whole object to the program as "delegation".
struct DelegationRule {
  std::string principal_inn;
  std::string agent_inn;
  std::string principal_name;  // empty: left out
};

// Rules of the stand-in's sign-in; each that is set replaces the stand-in's current one.
struct SignInRules {
  std::optional<std::vector<std::string>> contours;  // served contours; initially prod, sandbox
  // (INN, contour) pairs the marking system does not know; an empty contour means every one.
  std::optional<std::vector<std::pair<std::string, std::string>>> unknown_participants;
  std::optional<std::vector<DelegationRule>> delegations;
  std::optional<std::chrono::seconds> device_token_life;   // initially 3600 s
  std::optional<std::chrono::seconds> account_token_life;  // initially 3600 s
  // The cabinet an external account is bound to (initially 201); nullopt inside: none.
  std::optional<std::optional<std::int64_t>> account_cabinet_id;
};

struct StandinOptions {
  bool tls = false;
  std::string listen = "127.0.0.1:0";
  // The state folder; empty: a fresh one that goes with the Standin.
  std::filesystem::path state_dir;
  // The CA that signatures of device logins are checked against (--signing-ca); none: every
  // finish of a login is answered 503.
  std::optional<std::filesystem::path> signing_ca;
  std::vector<std::string> extra_arguments;
};

class Standin {
 public:
  // Starts the program and waits (at most 30 s) for its origin line. The program's standard error
  // goes to the test's. With kStandinOriginVariable set, takes the launcher's stand-in instead: it
  // fails for any option but the defaults, and for a second Standin of the process.
  [[nodiscard]] static std::expected<std::unique_ptr<Standin>, std::string> start(
      StandinOptions options = {});
  // Takes the stand-in at `origin` ("http://HOST:PORT") that another process started and ends, as
  // start does with kStandinOriginVariable: for default `options` only, once per process.
  [[nodiscard]] static std::expected<std::unique_ptr<Standin>, std::string> attach(
      const std::string& origin, const StandinOptions& options = {});
  // Stops it like stop() unless that was done.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // As printed by the program, for example "https://127.0.0.1:40123".
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The port in origin().
  [[nodiscard]] std::uint16_t port() const;
  // The test CA to trust for an HTTPS stand-in (ca.pem in its state folder).
  [[nodiscard]] std::filesystem::path ca_file() const { return state_dir_ / "ca.pem"; }
  [[nodiscard]] const std::filesystem::path& state_dir() const { return state_dir_; }

  // `request` with origin() put before its url (a target such as "/api/health"), trusting
  // ca_file() over HTTPS unless the request names a CA file itself.
  [[nodiscard]] std::expected<HttpReply, std::string> send(HttpRequest request) const;

  // Control API. On failure each adds a test failure that says why.
  [[nodiscard]] nlohmann::json requests() const;  // the request log, oldest first
  void clear_requests() const;
  void script(const nlohmann::json& script) const;
  void clear_scripts() const;
  // The TCP connections the stand-in has accepted since its start, this call's own included; 0
  // after a test failure.
  [[nodiscard]] std::uint64_t accepted_connections() const;
  // From now on the stand-in closes a kept connection that waits `after` for its next request
  // (over TLS with a close_notify first); zero: never, as at the start.
  void close_idle_connections_after(std::chrono::milliseconds after) const;

  // Sign-in control API (tools/standin-backend/sign_in_control_routes.hpp). On failure each adds
  // a test failure that says why.
  void refuse_logins(const LoginRefusal& refusal) const;
  void clear_login_refusals() const;
  [[nodiscard]] SignInCounts sign_in_counts() const;
  void reset_sign_in_counts() const;
  void set_sign_in_rules(const SignInRules& rules) const;
  void reset_sign_in_rules() const;
  // Makes every token, or one, expire `from_now` from now (unless it expires earlier already).
  void expire_tokens(std::chrono::seconds from_now) const;
  void expire_token(const std::string& token, std::chrono::seconds from_now) const;
  // Every token issued, oldest first: {"token", "kind": "device" or "account", "expires_at",
  // "revoked", and for device tokens "machine_id", "thumbprint", "inn", "certificate_inn",
  // "contour", "delegation", "linked_account"; for account tokens "account_id", "account",
  // "cabinet_id"}.
  [[nodiscard]] nlohmann::json tokens() const;
  // The provider's decision on an authorisation address from /api/oauth/desktop/start: the
  // redirect to the program's callback with a fresh code, or with error=access_denied when
  // `deny`. The error is the stand-in's status and body.
  [[nodiscard]] std::expected<std::string, std::string> authorize(const std::string& authorize_url,
                                                                  bool deny = false) const;
  // Signer control API (tools/standin-backend/signer_routes.hpp). On failure each adds a test
  // failure that says why.
  // Queues `job` (JSON text, answered exactly as given) for a later wait of the signer; its
  // position among the jobs not yet handed out, 1 for the next.
  std::size_t queue_signer_job(const std::string& job) const;
  // Every result the signer posted, oldest first: [{"body", "verified": true, false or null,
  // ...}].
  [[nodiscard]] nlohmann::json signer_results() const;
  // {"connected", "hellos", "waits", "held", "queued", "header_form", "hold_ms", "last_hello"}.
  [[nodiscard]] nlohmann::json signer_state() const;
  // {"header_form"?: "accept" or "refuse422", "hold_ms"?: 1 to 30000}.
  void set_signer_mode(const nlohmann::json& mode) const;
  // Forgets the signer's sessions, jobs, results, counts and mode.
  void reset_signer() const;
  // Diagnostics control API (tools/standin-backend/desktop_routes.hpp). On failure each adds a
  // test failure that says why.
  // Queues `job` (JSON text, answered exactly as given) for a later poll of the diagnostics; its
  // position among the jobs not yet handed out, 1 for the next.
  std::size_t queue_desktop_job(const std::string& job) const;
  // Every heartbeat body and every result body received, oldest first.
  [[nodiscard]] nlohmann::json desktop_heartbeats() const;
  [[nodiscard]] nlohmann::json desktop_results() const;
  // {"heartbeats", "polls", "held", "queued", "results", "hold_ms"}.
  [[nodiscard]] nlohmann::json desktop_state() const;
  // How long a poll is held without a job: 1 ms to 30 s (initially 30 s).
  void set_desktop_hold(std::chrono::milliseconds hold) const;
  // Scanning control API (tools/standin-backend/scanning_routes.hpp). On failure each adds a test
  // failure that says why.
  // Creates or replaces a session: {"cabinet_id", "session_id", "paused"?, "settings"?: {...,
  // "label_size"?, "dpi"?}, "boxes"?: [{"id", "state", "print_state"?, "sscc"?,
  // "label_thumbprint"?, "label_contour"?, "label_sha256"?, "label_printer"?}]}; its status.
  nlohmann::json set_scanning_session(const nlohmann::json& session) const;
  // Every scan received, oldest first: [{"session_id", "cabinet_id", "code", "reading_id",
  // "answer", "credential", "repeat"?}]; "credential" names who posted it without its secret
  // ({"kind": "key", "key_sha256"}, {"kind": "device", "thumbprint", ...}), null when unknown.
  [[nodiscard]] nlohmann::json scanning_scans() const;
  void clear_scanning_scans() const;
  // Every box label answered, oldest first: [{"box", "kind": "print" or "reprint",
  // "delivery_id"}].
  [[nodiscard]] nlohmann::json scanning_labels() const;
  void clear_scanning_labels() const;
  // Every print acknowledgement answered, oldest first: [{"box", "kind", "body"}].
  [[nodiscard]] nlohmann::json scanning_acks() const;
  void clear_scanning_acks() const;
  // Forgets the scanning sessions, the scans, the labels and the acknowledgements.
  void reset_scanning() const;
  // The bearer token that each logged request with `method` and `path` (query excluded) carried,
  // oldest first; "" for a request without one. The request log keeps every header, so this is
  // read from it.
  [[nodiscard]] std::vector<std::string> bearer_tokens(std::string_view method,
                                                       std::string_view path) const;
  // The headers of the last logged request in order, without Host; none when the log is empty.
  [[nodiscard]] HeaderList last_request_headers() const;
  // Writes an executable /bin/sh script that plays the system browser (xdg-open) for an external
  // sign-in: given an authorisation address, it has the stand-in decide it (deny or allow) and
  // follows the redirect to the program's callback with curl, writing the callback's page to
  // `script` + ".page". Needs curl.
  void write_browser_script(const std::filesystem::path& script, bool deny = false) const;

  // Sends SIGTERM and waits (at most 30 s, then SIGKILL) for the program to end. Returns its exit
  // code, or 128 + the signal number when a signal ended it. The launcher's stand-in is its
  // launcher's to end: stopping it fails the test and returns -1.
  int stop();

 private:
  Standin() = default;
  // The answer of a control call that must succeed; null after a test failure.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& body) const;

  std::optional<TempDir> own_state_;
  std::filesystem::path state_dir_;
  std::string origin_;
  std::unique_ptr<platform::ChildProcess> child_;  // its standard output piped; none when external
  bool external_ = false;                          // the launcher's stand-in
};

// Standin::start for a test: on failure it adds a test failure that says why and returns null.
[[nodiscard]] std::unique_ptr<Standin> start_standin(StandinOptions options = {});

}  // namespace orvik::testing
