#include "support/standin.hpp"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "common/text.hpp"
#include "platform/processes.hpp"

namespace orvik::testing {
namespace {

using Clock = std::chrono::steady_clock;
// How long start waits for the origin line, and how long stop gives the child to end before it is
// killed.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(30);

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl write callback: returning exactly size * count tells curl every byte was taken; any
// other count would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * count);
  return size * count;
}

// Keeps the header lines of the last answer (a 100 Continue or a redirect starts them anew).
size_t append_header(char* data, size_t size, size_t count, void* reply) {
  // Each call gets one raw header line. A status line such as "HTTP/1.1 200 OK" clears the list,
  // so only the final response's headers remain. "Content-Type: application/json\r\n" becomes the
  // pair ("Content-Type", "application/json"). The status line and the blank terminator have no
  // colon and add nothing. Names are kept exactly as sent, untrimmed.
  auto& headers = static_cast<HttpReply*>(reply)->headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) headers.clear();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// The curl error text, followed by ": " and the error buffer only when the buffer is non-empty.
std::string curl_text(CURLcode code, const char* detail) {
  return std::string(curl_easy_strerror(code)) + (*detail ? std::string(": ") + detail : "");
}

// The launcher's stand-in serves the first Standin of the process only: a second one would find
// the first one's scripts, logs and tokens where a fresh stand-in has none.
std::atomic<bool> external_taken{false};

// What `options` asks for beyond the defaults, in words; empty for the defaults.
std::string options_beyond_defaults(const StandinOptions& options) {
  // Compares against a default-constructed StandinOptions. Options with TLS changed and a signing
  // CA set give "TLS, a signing CA"; defaults give "", which attach treats as acceptable.
  const StandinOptions defaults;
  std::string asked;
  const auto add = [&asked](bool set, const char* what) {
    if (set) asked += (asked.empty() ? "" : ", ") + std::string(what);
  };
  add(options.tls != defaults.tls, "TLS");
  add(options.listen != defaults.listen, "a listening address");
  add(!options.state_dir.empty(), "a state folder");
  add(options.signing_ca.has_value(), "a signing CA");
  add(!options.extra_arguments.empty(), "extra arguments");
  return asked;
}

}  // namespace

// First case-insensitive match. An absent header and a header with an empty value both return "".
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equals_ignoring_ascii_case(header_name, name)) return value;
  }
  return {};
}

// One blocking request per call with a fresh easy handle. Only transport failures become errors:
// any HTTP status, 4xx and 5xx included, comes back as a reply.
std::expected<HttpReply, std::string> http_request(const HttpRequest& request) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected("curl_easy_init failed");
  CURL* curl = handle.get();
  HttpReply reply;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove curl's own.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the list head, which after the first append is the pointer already
    // held. Releasing before reset keeps the unique_ptr from freeing the list it is about to own
    // again. If the append fails, the old list stays owned and is freed on return.
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) return std::unexpected("curl_slist_append failed");
    (void)headers.release();
    headers.reset(extended);
  }
  std::unique_ptr<curl_slist, CurlListDeleter> resolve;
  // One CURLOPT_RESOLVE entry in curl's "host:port:address" form, used to pin a name to an address
  // for this transfer.
  if (!request.resolve.empty()) resolve.reset(curl_slist_append(nullptr, request.resolve.c_str()));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without NOBODY, a custom "HEAD" would make curl wait for a body that never comes.
  curl_easy_setopt(curl, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (request.body) {
    // POSTFIELDS does not copy the data; request is a reference that outlives curl_easy_perform,
    // so the pointer stays valid.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when several threads
  // call it.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Redirects are not followed, so callers see a 3xx status and its Location header themselves.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return std::unexpected(curl_text(code, error));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::expected<std::unique_ptr<Standin>, std::string> Standin::start(StandinOptions options) {
  if (const char* external = std::getenv(kStandinOriginVariable); external && *external) {
    return attach(external, options);
  }
  if (kStandinPath.empty()) {
    return std::unexpected(
        "this build has no stand-in program: run the test through its launcher, "
        "which starts one and names it in " +
        std::string(kStandinOriginVariable));
  }
  std::unique_ptr<Standin> standin(new Standin());
  if (options.state_dir.empty()) {
    standin->own_state_.emplace();
    standin->state_dir_ = standin->own_state_->path() / "state";
  } else {
    standin->state_dir_ = options.state_dir;
  }
  std::vector<std::string> arguments = {"--listen", options.listen, "--state",
                                        standin->state_dir_.string()};
  if (options.tls) arguments.push_back("--tls");
  if (options.signing_ca)
    arguments.insert(arguments.end(), {"--signing-ca", options.signing_ca->string()});
  arguments.insert(arguments.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  platform::ChildLaunch launch{.process = {.program = kStandinPath, .arguments = arguments},
                               .output = platform::ChildOutput::piped};
  // The stand-in is a test tool: under the sanitizers its exit is not leak-checked, because its
  // detached connection threads may still be unwinding TLS state when SIGTERM ends it. The
  // program itself stays checked.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    launch.process.environment_overrides["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
  auto child = platform::Processes::system().start(launch);
  if (!child) return std::unexpected("cannot start " + kStandinPath.string() + ": " + child.error());
  standin->child_ = std::move(*child);

  // The child's first output line is its origin. If none arrives within kStartLimit, the child is
  // stopped and its exit code goes into the error.
  auto line = standin->child_->read_line(Clock::now() + kStartLimit);
  if (!line) {
    const int code = standin->stop();
    return std::unexpected("the stand-in printed no origin (exit code " + std::to_string(code) +
                           ")");
  }
  standin->origin_ = std::move(*line);
  return standin;
}

std::expected<std::unique_ptr<Standin>, std::string> Standin::attach(
    const std::string& origin, const StandinOptions& options) {
  if (const std::string asked = options_beyond_defaults(options); !asked.empty()) {
    return std::unexpected("the launcher's stand-in at " + origin +
                           " has default options only; this test asks for " + asked);
  }
  const std::size_t colon = origin.rfind(':');
  if (!origin.starts_with("http://") || colon < 7 || colon + 1 == origin.size() ||
      origin.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return std::unexpected("not an http origin with a port: " + origin);
  }
  // exchange returns the previous flag: the first caller sees false and proceeds, and every later
  // caller in the process sees true.
  if (external_taken.exchange(true)) {
    return std::unexpected("the launcher's stand-in at " + origin +
                           " serves one Standin per process; run one test per process");
  }
  std::unique_ptr<Standin> standin(new Standin());
  standin->origin_ = origin;
  standin->external_ = true;
  return standin;
}

std::uint16_t Standin::port() const {
  return static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
}

Standin::~Standin() {
  if (child_) stop();
}

int Standin::stop() {
  if (external_) {
    ADD_FAILURE() << "the launcher's stand-in is ended by its launcher, not by the test";
    return -1;
  }
  if (!child_) return -1;
  const platform::ChildEnd ended = child_->end(kStopLimit);
  if (ended.killed) ADD_FAILURE() << "the stand-in did not end within 30 s of SIGTERM";
  return ended.exit_code;
}

// request.url holds only a path here. The CA file is filled in only for an https origin when the
// caller gave none.
std::expected<HttpReply, std::string> Standin::send(HttpRequest request) const {
  request.url = origin_ + request.url;
  if (request.ca_file.empty() && origin_.starts_with("https:")) request.ca_file = ca_file();
  return http_request(request);
}

// An empty body sends no body and no Content-Type; the method is still sent as given.
nlohmann::json Standin::control(const std::string& method, const std::string& path,
                                const std::string& body) const {
  HttpRequest request{.method = method, .url = path};
  if (!body.empty()) {
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
  }
  auto reply = send(std::move(request));
  if (!reply) {
    ADD_FAILURE() << method << " " << path << ": " << reply.error();
    return nullptr;
  }
  if (reply->status != 200) {
    ADD_FAILURE() << method << " " << path << " " << body << ": HTTP " << reply->status << " "
                  << reply->body;
    return nullptr;
  }
  auto answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (answer.is_discarded()) {
    ADD_FAILURE() << method << " " << path << " gave " << reply->body;
    return nullptr;
  }
  return answer;
}

// Failures yield an empty array, so callers that loop over the log simply find no entries.
nlohmann::json Standin::requests() const {
  auto reply = send({.url = "/__standin/requests"});
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "GET /__standin/requests: "
                  << (reply ? "HTTP " + std::to_string(reply->status) : reply.error());
    return nlohmann::json::array();
  }
  auto log = nlohmann::json::parse(reply->body, nullptr, false);
  if (!log.is_array()) {
    ADD_FAILURE() << "GET /__standin/requests gave " << reply->body;
    return nlohmann::json::array();
  }
  return log;
}

void Standin::clear_requests() const { (void)control("DELETE", "/__standin/requests", ""); }

void Standin::script(const nlohmann::json& script) const {
  (void)control("POST", "/__standin/script", script.dump());
}

void Standin::clear_scripts() const { (void)control("DELETE", "/__standin/script", ""); }

std::uint64_t Standin::accepted_connections() const {
  const auto answer = control("GET", "/__standin/connections", "");
  return answer.is_object() ? answer.value("accepted", std::uint64_t{0}) : 0;
}

void Standin::close_idle_connections_after(std::chrono::milliseconds after) const {
  (void)control("POST", "/__standin/connections",
                nlohmann::json{{"close_idle_after_ms", after.count()}}.dump());
}

// at_finish picks the "finish" stage and otherwise "start"; error is left out of the body when
// empty.
void Standin::refuse_logins(const LoginRefusal& refusal) const {
  nlohmann::json body = {{"status", refusal.status},
                         {"times", refusal.times},
                         {"code", refusal.code},
                         {"stage", refusal.at_finish ? "finish" : "start"}};
  if (!refusal.error.empty()) body["error"] = refusal.error;
  (void)control("POST", "/__standin/sign-in/refusals", body.dump());
}

void Standin::clear_login_refusals() const {
  (void)control("DELETE", "/__standin/sign-in/refusals", "");
}

SignInCounts Standin::sign_in_counts() const {
  const auto counts = control("GET", "/__standin/sign-in/counts", "");
  const auto count = [&counts](const char* name) -> std::uint64_t {
    return counts.is_object() ? counts.value(name, std::uint64_t{0}) : 0;
  };
  return {.login_starts = count("login_starts"),
          .login_finishes = count("login_finishes"),
          .logins = count("logins"),
          .login_failures = count("login_failures"),
          .oauth_starts = count("oauth_starts"),
          .oauth_finishes = count("oauth_finishes"),
          .oauth_sign_ins = count("oauth_sign_ins")};
}

void Standin::reset_sign_in_counts() const {
  (void)control("DELETE", "/__standin/sign-in/counts", "");
}

// Only the rule groups that are set are sent. A participant with an empty contour is sent with its
// inn alone. Token lifetimes travel as whole seconds.
void Standin::set_sign_in_rules(const SignInRules& rules) const {
  nlohmann::json body = nlohmann::json::object();
  if (rules.contours) body["contours"] = *rules.contours;
  if (rules.unknown_participants) {
    auto& list = body["unknown_participants"] = nlohmann::json::array();
    for (const auto& [inn, contour] : *rules.unknown_participants) {
      list.push_back(contour.empty() ? nlohmann::json{{"inn", inn}}
                                     : nlohmann::json{{"inn", inn}, {"contour", contour}});
    }
  }
  if (rules.delegations) {
    auto& list = body["delegations"] = nlohmann::json::array();
    for (const DelegationRule& rule : *rules.delegations) {
      nlohmann::json item = {{"principal_inn", rule.principal_inn}, {"agent_inn", rule.agent_inn}};
      if (!rule.principal_name.empty()) item["principal_name"] = rule.principal_name;
      list.push_back(std::move(item));
    }
  }
  if (rules.device_token_life) body["device_token_seconds"] = rules.device_token_life->count();
  if (rules.account_token_life) body["account_token_seconds"] = rules.account_token_life->count();
  // account_cabinet_id has two levels: unset leaves the field out, set but empty sends JSON null,
  // and set with a value sends that value.
  if (rules.account_cabinet_id) {
    body["account_cabinet_id"] =
        *rules.account_cabinet_id ? nlohmann::json(**rules.account_cabinet_id) : nlohmann::json();
  }
  (void)control("POST", "/__standin/sign-in/rules", body.dump());
}

void Standin::reset_sign_in_rules() const {
  (void)control("DELETE", "/__standin/sign-in/rules", "");
}

void Standin::expire_tokens(std::chrono::seconds from_now) const {
  (void)control("POST", "/__standin/tokens/expire",
                nlohmann::json{{"in_seconds", from_now.count()}}.dump());
}

// Unlike expire_tokens, the body names the one token to expire.
void Standin::expire_token(const std::string& token, std::chrono::seconds from_now) const {
  (void)control("POST", "/__standin/tokens/expire",
                nlohmann::json{{"token", token}, {"in_seconds", from_now.count()}}.dump());
}

nlohmann::json Standin::tokens() const {
  auto tokens = control("GET", "/__standin/tokens", "");
  return tokens.is_array() ? tokens : nlohmann::json::array();
}

std::size_t Standin::queue_signer_job(const std::string& job) const {
  const auto answer = control("POST", "/__standin/signer/jobs", job);
  return answer.is_object() && answer.value("queued", nlohmann::json()).is_number_unsigned()
             ? answer["queued"].get<std::size_t>()
             : 0;
}

nlohmann::json Standin::signer_results() const {
  auto results = control("GET", "/__standin/signer/results", "");
  return results.is_array() ? results : nlohmann::json::array();
}

nlohmann::json Standin::signer_state() const {
  auto state = control("GET", "/__standin/signer/state", "");
  return state.is_object() ? state : nlohmann::json::object();
}

void Standin::set_signer_mode(const nlohmann::json& mode) const {
  (void)control("POST", "/__standin/signer/mode", mode.dump());
}

void Standin::reset_signer() const { (void)control("DELETE", "/__standin/signer", ""); }

std::size_t Standin::queue_desktop_job(const std::string& job) const {
  const auto answer = control("POST", "/__standin/desktop/jobs", job);
  return answer.is_object() && answer.value("queued", nlohmann::json()).is_number_unsigned()
             ? answer["queued"].get<std::size_t>()
             : 0;
}

nlohmann::json Standin::desktop_heartbeats() const {
  auto heartbeats = control("GET", "/__standin/desktop/heartbeats", "");
  return heartbeats.is_array() ? heartbeats : nlohmann::json::array();
}

nlohmann::json Standin::desktop_results() const {
  auto results = control("GET", "/__standin/desktop/results", "");
  return results.is_array() ? results : nlohmann::json::array();
}

nlohmann::json Standin::desktop_state() const {
  auto state = control("GET", "/__standin/desktop/state", "");
  return state.is_object() ? state : nlohmann::json::object();
}

void Standin::set_desktop_hold(std::chrono::milliseconds hold) const {
  (void)control("POST", "/__standin/desktop/mode",
                nlohmann::json{{"hold_ms", hold.count()}}.dump());
}

nlohmann::json Standin::set_scanning_session(const nlohmann::json& session) const {
  return control("POST", "/__standin/scanning/sessions", session.dump());
}

nlohmann::json Standin::scanning_scans() const {
  auto scans = control("GET", "/__standin/scanning/scans", "");
  return scans.is_array() ? scans : nlohmann::json::array();
}

void Standin::clear_scanning_scans() const {
  (void)control("DELETE", "/__standin/scanning/scans", "");
}

nlohmann::json Standin::scanning_labels() const {
  auto labels = control("GET", "/__standin/scanning/labels", "");
  return labels.is_array() ? labels : nlohmann::json::array();
}

void Standin::clear_scanning_labels() const {
  (void)control("DELETE", "/__standin/scanning/labels", "");
}

nlohmann::json Standin::scanning_acks() const {
  auto acks = control("GET", "/__standin/scanning/acks", "");
  return acks.is_array() ? acks : nlohmann::json::array();
}

void Standin::clear_scanning_acks() const {
  (void)control("DELETE", "/__standin/scanning/acks", "");
}

void Standin::reset_scanning() const { (void)control("DELETE", "/__standin/scanning", ""); }

// Unlike the control helpers, this returns every problem as error text and records no test
// failure. On success it returns the "redirect" string from the JSON answer.
std::expected<std::string, std::string> Standin::authorize(const std::string& authorize_url,
                                                           bool deny) const {
  auto reply =
      send({.method = "POST",
            .url = "/__standin/oauth/authorize",
            .headers = {{"Content-Type", "application/json"}},
            .body = nlohmann::json{{"authorize_url", authorize_url}, {"deny", deny}}.dump()});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected("HTTP " + std::to_string(reply->status) + " " + reply->body);
  }
  const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (!answer.is_object() || !answer.value("redirect", nlohmann::json()).is_string()) {
    return std::unexpected("unexpected answer " + reply->body);
  }
  return answer["redirect"].get<std::string>();
}

// Yields one entry per logged request whose method matches and whose target, with the query cut
// off, equals path; "/api/x?a=1" matches "/api/x". A request without a Bearer authorization still
// adds an entry, an empty string. The token is everything after the 7 characters of "Bearer ".
std::vector<std::string> Standin::bearer_tokens(std::string_view method,
                                                std::string_view path) const {
  std::vector<std::string> tokens;
  for (const auto& record : requests()) {
    const std::string target = record.value("target", "");
    if (record.value("method", "") != method || target.substr(0, target.find('?')) != path) {
      continue;
    }
    std::string token;
    for (const auto& header : record.value("headers", nlohmann::json::array())) {
      const std::string name = header[0].get<std::string>();
      const std::string value = header[1].get<std::string>();
      if (equals_ignoring_ascii_case(name, "authorization") && value.starts_with("Bearer ")) {
        token = value.substr(7);
        break;
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Headers of the newest logged request, without Host; an empty log gives an empty list.
HeaderList Standin::last_request_headers() const {
  HeaderList headers;
  const nlohmann::json log = requests();
  if (log.empty()) return headers;
  for (const auto& pair : log.back()["headers"]) {
    if (pair[0] != "Host") headers.emplace_back(pair[0], pair[1]);
  }
  return headers;
}

void Standin::write_browser_script(const std::filesystem::path& script, bool deny) const {
  const std::string ca =
      origin_.starts_with("https:") ? " --cacert '" + ca_file().string() + "'" : "";
  const std::string text =
      "#!/bin/sh\n"
      "# Plays the system browser for an external sign-in against the stand-in backend.\n"
      "query=\"${1#*\\?}\"\n"
      "exec curl -sS -L --max-redirs 1 --noproxy '*'" +
      ca + " -o '" + script.string() + ".page' \"" + origin_ +
      "/__standin/oauth/authorize?${query}" + (deny ? "&standin_deny=1" : "") + "\"\n";
  std::ofstream file(script, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // The stream state is checked after close, so a failed flush is also reported.
  if (!file) {
    ADD_FAILURE() << "cannot write " << script;
    return;
  }
  std::error_code error;
  // owner_all replaces the mode with read, write and execute for the owner only.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all, error);
  if (error) ADD_FAILURE() << "cannot make " << script << " executable: " << error.message();
}

// A failed start records a non-fatal failure and returns null, so callers must check the pointer
// before use.
std::unique_ptr<Standin> start_standin(StandinOptions options) {
  auto standin = Standin::start(std::move(options));
  EXPECT_TRUE(standin.has_value()) << standin.error();
  return standin ? std::move(*standin) : nullptr;
}

}  // namespace orvik::testing
