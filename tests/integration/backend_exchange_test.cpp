// The backend client against the stand-in over TLS, with scripted answers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/backend_client.hpp"
#include "http/http.hpp"
#include "backend/login_post.hpp"
#include "backend/providers.hpp"
#include "common/text.hpp"
#include "fakes/scoped_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "support/standin.hpp"

namespace orvik::backend {
namespace {

using http::Connection;
using http::exchange;
using http::ExchangeControl;
using http::json_call;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds the JSON form a script's "headers" takes: an array of [name, value] pairs in the given
// order, so repeated names and case variants reach the server exactly as listed. For example,
// {{"Location", "/api/health"}} gives [["Location","/api/health"]].
json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  json array = json::array();
  for (const auto& [name, value] : list) array.push_back(json::array({name, value}));
  return array;
}

class BackendExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own TLS server, so scripts and logged requests never carry over from
    // another test.
    auto started = testing::Standin::start({.tls = true});
    // An ASSERT in SetUp ends the test before any body runs if the server could not start, and
    // prints the reason it gave.
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
    // Certificate checks only pass because this file names the server's CA; TransportFailures
    // unsets it to get an untrusted peer.
    environment_.set("SSL_CERT_FILE", standin_->ca_file().string());
    environment_.set("https_proxy", "http://127.0.0.1:9");  // must be ignored
    // Both spellings are set, so a client that read either one would be sent to that proxy address
    // instead of the server.
    environment_.set("HTTPS_PROXY", "http://127.0.0.1:9");
  }

  // Joins the server's origin with a path that starts with "/", e.g. "/api/moved" becomes origin +
  // "/api/moved".
  std::string url(const std::string& path) const { return standin_->origin() + path; }

  // A client of the stand-in whose calls carry no token.
  BackendClient client(const std::string& origin) const {
    // A new client is built on each call, so a test can aim it at another origin, such as a port
    // where nothing listens.
    return BackendClient(origin, std::string(64, 'f'), no_tokens_);
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<testing::Standin> standin_;
  mutable NoTokens no_tokens_;
};

// The Location header points at a path the server answers, so a 302 status and the "moved" body
// prove the redirect was not followed.
TEST_F(BackendExchangeTest, RedirectIsReturnedNotFollowed) {
  standin_->script({{"method", "GET"},
                    {"path", "/api/moved"},
                    {"status", 302},
                    {"headers", pairs({{"Location", "/api/health"}})},
                    {"body", "moved"}});
  // The arguments are method, URL, extra headers, optional body, timeout and the largest body
  // accepted in bytes.
  const auto answer = exchange("GET", url("/api/moved"), {}, std::nullopt, 10s, 1000);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved");
  // Unlike exchange, json_call turns a non-2xx status into an error of kind kHttpStatus that still
  // carries the body.
  const auto call = json_call("GET", url("/api/moved"), {}, std::nullopt, 10s, 1000);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().kind, BackendError::Kind::kHttpStatus);
  EXPECT_EQ(call.error().text(), "HTTP 302");
  EXPECT_EQ(call.error().body, "moved");
}

// Writing methods without a body send "Content-Length: 0", GET and DELETE send none, and a body
// sends its byte count: {"a":1} is 7 bytes, hence "7".
TEST_F(BackendExchangeTest, ContentLengthOnlyForBodiesAndWritingMethods) {
  standin_->clear_requests();
  const struct {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // "" when none must be sent
  } cases[] = {{"GET", std::nullopt, ""},
               {"POST", std::nullopt, "0"},
               {"PUT", std::nullopt, "0"},
               {"DELETE", std::nullopt, ""},
               {"POST", std::string("{\"a\":1}"), "7"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(exchange(c.method, url("/api/health"), {}, c.body, 10s, 1000).has_value());
    std::string sent;
    // Each case checks every header of the last request, so a Content-Type or Expect header added
    // on the client's side fails the case that sent it.
    for (const auto& [name, value] : standin_->last_request_headers()) {
      if (name == "Content-Length") sent = value;
      EXPECT_NE(name, "Content-Type") << c.method << ": curl's own content type leaked";
      EXPECT_NE(name, "Expect") << c.method;
    }
    EXPECT_EQ(sent, c.content_length) << c.method;
    // The logged method confirms that the request the headers came from is the one this case sent.
    EXPECT_EQ(standin_->requests().back()["method"], c.method);
  }
}

// The limit includes its own value: a 5000-byte body passes with a limit of 5000 and fails with
// 4999, as kInvalid rather than a transport error.
TEST_F(BackendExchangeTest, BodyLimit) {
  const std::string body(5000, 'b');
  standin_->script({{"method", "GET"}, {"path", "/api/big"}, {"status", 200}, {"body", body}});
  const auto exact = exchange("GET", url("/api/big"), {}, std::nullopt, 10s, 5000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body, body);
  const auto over = exchange("GET", url("/api/big"), {}, std::nullopt, 10s, 4999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, BackendError::Kind::kInvalid);
  EXPECT_EQ(over.error().message, "Ответ сервера слишком большой.");
}

// The server sends Set-Cookie, X-Other, then SET-COOKIE. The answer lowercases the names and
// groups them, so both set-cookie values come before x-other even though X-Other arrived between
// them.
TEST_F(BackendExchangeTest, AnswerHeadersGroupedByNameInArrivalOrder) {
  standin_->script(
      {{"method", "GET"},
       {"path", "/api/cookies"},
       {"status", 200},
       {"headers", pairs({{"Set-Cookie", "a=1"}, {"X-Other", "v"}, {"SET-COOKIE", "b=2"}})},
       {"body", "{}"}});
  const auto answer = exchange("GET", url("/api/cookies"), {}, std::nullopt, 10s, 1000);
  ASSERT_TRUE(answer.has_value());
  HttpHeaders chosen;
  for (const auto& h : answer->headers) {
    if (h.name == "set-cookie" || h.name == "x-other") chosen.push_back(h);
  }
  const HttpHeaders expected = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-other", "v"}};
  EXPECT_EQ(chosen, expected);
  // No header name keeps its original case, including headers the test did not script.
  for (const auto& h : answer->headers) EXPECT_EQ(h.name, to_lower_ascii(h.name)) << h.name;
}

// The X-Trace entries, in any case and even when repeated exactly, are all sent in order. The two
// Accept entries collapse into one, in the first one's place, with the last value. A given
// User-Agent replaces the default.
TEST_F(BackendExchangeTest, RequestHeaderReplacementRule) {
  const HttpHeaders headers = {
      {"X-Trace", "one"},   {"Accept", "text/plain"},       {"x-trace", "two"},
      {"X-Trace", "three"}, {"Accept", "application/json"}, {"User-Agent", "custom-agent"}};
  ASSERT_TRUE(exchange("GET", url("/api/health"), headers, std::nullopt, 10s, 1000).has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Trace", "one"},
      {"Accept", "application/json"},
      {"x-trace", "two"},
      {"X-Trace", "three"},
      {"User-Agent", "custom-agent"}};
  EXPECT_EQ(standin_->last_request_headers(), expected);

  // Without caller headers, the default User-Agent value is sent.
  ASSERT_TRUE(exchange("GET", url("/api/health"), {}, std::nullopt, 10s, 1000).has_value());
  bool agent = false;
  for (const auto& [name, value] : standin_->last_request_headers())
    agent = agent || (name == "User-Agent" && value == "orvik-chat");
  EXPECT_TRUE(agent);
}

// A 2xx answer with an empty body is not read as empty JSON; json_call reports it as kInvalid for
// both 200 and 204.
TEST_F(BackendExchangeTest, EmptyAnswersAreNotJson) {
  for (const int status : {200, 204}) {
    standin_->script({{"method", "GET"}, {"path", "/api/empty"}, {"status", status}, {"body", ""}});
    const auto call = json_call("GET", url("/api/empty"), {}, std::nullopt, 10s, 1000);
    ASSERT_FALSE(call.has_value()) << status;
    EXPECT_EQ(call.error().kind, BackendError::Kind::kInvalid) << status;
    EXPECT_EQ(call.error().message, "Сервер вернул неверный ответ.") << status;
  }
}

TEST_F(BackendExchangeTest, TransportFailures) {
  // With no CA file the TLS check fails, which shows that certificate verification is on.
  environment_.unset("SSL_CERT_FILE");  // the stand-in's CA is not among the system's
  const auto untrusted = exchange("GET", url("/api/health"), {}, std::nullopt, 10s, 1000);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, BackendError::Kind::kTransport);
  EXPECT_FALSE(untrusted.error().message.empty());

  // Trust is restored first, so the next failure can only come from the 500 ms timeout running out
  // before the 3000 ms delay ends.
  environment_.set("SSL_CERT_FILE", standin_->ca_file().string());
  standin_->script({{"method", "GET"},
                    {"path", "/api/slow"},
                    {"status", 200},
                    {"delay_ms", 3000},
                    {"body", "{}"}});
  const auto slow = exchange("GET", url("/api/slow"), {}, std::nullopt, 500ms, 1000);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, BackendError::Kind::kTransport);

  const auto refused =
      exchange("GET", "https://127.0.0.1:9/api/health", {}, std::nullopt, 5s, 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BackendError::Kind::kTransport);
}

// The message depends on the status and the code together: participant_not_found only counts under
// 401, and delegation_invalid only under 403. A 200 whose body is not a JSON object gives kVerify.
TEST_F(BackendExchangeTest, LoginErrorMappingAgainstTheBackend) {
  using namespace login_messages;
  const struct {
    int status;
    std::string body;
    std::string_view message;
  } cases[] = {
      {401, R"({"code":"participant_not_found"})", kParticipantNotFound},
      {404, R"({"code":"participant_not_found"})", kOther},
      {403, R"({"code":"delegation_invalid"})", kDelegationInvalid},
      {401, R"({"code":"delegation_invalid"})", kUnauthorized},
      {400, R"({"code":"contour_not_allowed"})", kContourNotAllowed},
      {400, R"({"error":"bad"})", kOther},
      {500, "oops", kOther},
      {429, "", kTooManyAttempts},
      {503, "", kUnavailable},
      {403, "{}", kForbidden},
      {200, "[1,2]", kVerify},
      {200, "not json", kVerify},
  };
  for (const auto& c : cases) {
    standin_->script({{"method", "POST"},
                      {"path", "/api/device/login/start"},
                      {"status", c.status},
                      {"body", c.body},
                      {"times", 1}});
    const auto result =
        login_post(client(standin_->origin()), "/api/device/login/start", json::object());
    ASSERT_FALSE(result.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(result.error().message, c.message) << c.status << " " << c.body;
    // None of these failures carries a code, whatever code the body named.
    EXPECT_EQ(result.error().code, "") << c.status << " " << c.body;
  }
  const auto refused =
      login_post(client("https://127.0.0.1:9"), "/api/device/login/start", json::object());
  ASSERT_FALSE(refused.has_value());
  // A failed connection maps to kServer rather than any status message.
  EXPECT_EQ(refused.error().message, kServer);

  standin_->script({{"method", "POST"},
                    {"path", "/api/device/login/start"},
                    {"status", 200},
                    {"body", R"({"challenge_id":"c","data":"d"})"},
                    {"times", 1}});
  const auto accepted = login_post(client(standin_->origin()), "/api/device/login/start",
                                   json{{"machine_id", "m"}});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)["challenge_id"], "c");
  const auto sent = standin_->requests().back();
  EXPECT_EQ(sent["body_base64"], "eyJtYWNoaW5lX2lkIjoibSJ9");  // {"machine_id":"m"}
}

TEST_F(BackendExchangeTest, ProviderListKeepsKnownNamesInOrder) {
  const BackendClient backend = client(standin_->origin());
  // With nothing scripted, the server's own providers answer gives yandex then google.
  EXPECT_EQ(fetch_providers(backend), (std::vector<std::string>{"yandex", "google"}));

  standin_->script({{"method", "GET"},
                    {"path", "/api/oauth/providers"},
                    {"status", 200},
                    {"body", R"({"providers":["google","github","yandex","google"]})"}});
  // An unknown name (github) is dropped, while the order and a repeated google are kept.
  EXPECT_EQ(fetch_providers(backend), (std::vector<std::string>{"google", "yandex", "google"}));
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : standin_->last_request_headers()) {
    if (name != "Accept") sent.emplace_back(name, value);  // the client's own "*/*"
  }
  // Only these two headers remain besides Accept, so the client sends no identity headers and no
  // token.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tuna-skip-browser-warning", "1"}, {"User-Agent", "orvik-chat"}};
  EXPECT_EQ(sent, expected) << "no identity and no token";

  standin_->clear_scripts();  // the first script that matches answers
  standin_->script(
      {{"method", "GET"}, {"path", "/api/oauth/providers"}, {"status", 500}, {"body", "{}"}});
  // A 500 answer gives nullopt rather than an empty list.
  EXPECT_EQ(fetch_providers(backend), std::nullopt) << "a failed fetch gives no list";
}

// The serial number of the stand-in's connection each logged request of `target` arrived on.
std::vector<int> connections_of(const testing::Standin& standin, const std::string& target) {
  std::vector<int> numbers;
  for (const auto& record : standin.requests()) {
    // "connection" is the server's serial number for the connection a request arrived on. Equal
    // numbers mean the same connection was reused.
    if (record["target"] == target) numbers.push_back(record["connection"].get<int>());
  }
  return numbers;
}

// Writing methods send a "{}" body and GET sends none. The 100,000-byte limit stays out of the
// way, and the control picks which connection serves the exchange.
std::expected<http::HttpAnswer, BackendError> over(Connection connection, const std::string& method,
                                                   const std::string& url) {
  std::optional<std::string> body;
  if (method != "GET") body = "{}";
  return exchange(method, url, {}, body, 10s, 100'000, ExchangeControl{.connection = connection});
}

// Which connection serves an exchange: a GET one that finished under 50 s ago, any other method one
// that finished under a second ago, the sign-in exchanges a new one; an exchange of its own
// connection is never kept.
TEST_F(BackendExchangeTest, KeptConnectionsServeByMethodAndAge) {
  const struct Step {
    Connection connection;
    std::string method;
    std::chrono::milliseconds idle_before;
    int same_as;  // the step whose connection serves this one; -1: a new connection
  } steps[] = {
      {Connection::kKept, "GET", 0ms, -1},       // 0
      {Connection::kKept, "GET", 0ms, 0},        // 1
      {Connection::kKept, "POST", 0ms, 0},       // 2: under a second after the last
      {Connection::kKept, "POST", 1300ms, -1},   // 3: the kept one is too old for a POST
      {Connection::kKept, "GET", 1300ms, 3},     // 4: not for a GET
      {Connection::kNew, "POST", 0ms, -1},       // 5: a sign-in exchange
      {Connection::kKept, "DELETE", 0ms, 5},     // 6: kept after the sign-in
      {Connection::kOwn, "GET", 0ms, -1},        // 7
      {Connection::kKept, "PUT", 0ms, 6},        // 8: the own connection was not kept
  };
  std::vector<int> served;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    // The sleep ages the kept connection before the exchange. 1300 ms is past the one-second limit
    // for a POST but well under 50 s for a GET: step 3 opens a new connection, and step 4's GET
    // reuses it.
    std::this_thread::sleep_for(step.idle_before);
    // A distinct target per step lets connections_of find exactly the one request this step made.
    const std::string target = "/api/echo?step=" + std::to_string(i);
    const auto answer = over(step.connection, step.method, url(target));
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().text();
    const std::vector<int> numbers = connections_of(*standin_, target);
    ASSERT_EQ(numbers.size(), 1u) << i;
    served.push_back(numbers.front());
    if (step.same_as >= 0) {
      EXPECT_EQ(served[i], served[step.same_as]) << "step " << i;
    } else {
      // A step that needs a new connection must differ from every earlier step's connection, not
      // just the previous one.
      for (std::size_t earlier = 0; earlier < i; ++earlier) {
        EXPECT_NE(served[i], served[earlier]) << "step " << i << " needs a new connection";
      }
    }
  }
}

// A kept connection the backend has closed (over TLS, with a close_notify first) is not written
// on: the next GET goes over a new connection, is answered and reaches the backend once.
TEST_F(BackendExchangeTest, AKeptConnectionTheBackendClosedIsNotUsed) {
  ASSERT_TRUE(over(Connection::kKept, "GET", url("/api/health")).has_value());
  // The control request makes the server close idle connections 100 ms after they go idle.
  const auto closing =
      standin_->send({.method = "POST", .url = "/__standin/connections",
                      .body = R"({"close_idle_after_ms":100})"});
  ASSERT_TRUE(closing && closing->status == 200);
  // This connection is opened after the setting, so it is the one the server closes during the
  // sleep below.
  ASSERT_TRUE(over(Connection::kKept, "GET", url("/api/health?warm")).has_value());
  // Longer than the stand-in waits before it closes the idle connection.
  std::this_thread::sleep_for(800ms);
  const auto answer = over(Connection::kKept, "GET", url("/api/health?after"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  const auto after = connections_of(*standin_, "/api/health?after");
  ASSERT_EQ(after.size(), 1u);
  // A different serial number shows the closed connection was left alone and the request went over
  // a new one.
  EXPECT_NE(after.front(), connections_of(*standin_, "/api/health?warm").front());
}

// On a kept connection that the backend drops after reading the request, the request reached it
// once: the exchange fails rather than sending it again, whatever the method.
TEST_F(BackendExchangeTest, ARequestIsWrittenOnceWhenItsKeptConnectionDrops) {
  for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    standin_->clear_scripts();
    // "drop" makes the server read the request and then close the connection without answering.
    standin_->script({{"method", method}, {"path", "/api/dropped"}, {"drop", true}});
    // A GET first leaves a kept connection open, so the dropped request goes over a reused
    // connection and not a fresh one.
    ASSERT_TRUE(over(Connection::kKept, "GET", url("/api/echo?" + method)).has_value());
    // Clearing the log means the count below sees only the attempts of the dropped request.
    standin_->clear_requests();
    const auto answer = over(Connection::kKept, method, url("/api/dropped"));
    ASSERT_FALSE(answer.has_value()) << method;
    EXPECT_EQ(answer.error().kind, BackendError::Kind::kTransport);
    // Exactly one logged attempt shows the request was not sent again, even for GET.
    EXPECT_EQ(connections_of(*standin_, "/api/dropped").size(), 1u) << method;
  }
}

// The trust store is read once, yet a new file at the named path, or another path, counts from
// the next connection on; a kept connection serves only exchanges under the trust it was checked
// with.
TEST_F(BackendExchangeTest, TheTrustStoreFollowsTheFileItNames) {
  testing::TempDir folder;
  const auto trusted = folder.path() / "trusted.pem";
  const auto write = [&](const std::filesystem::path& from) {
    std::filesystem::copy_file(from, trusted, std::filesystem::copy_options::overwrite_existing);
    // The same size and second as before must still count as another version.
    std::filesystem::last_write_time(trusted, std::filesystem::last_write_time(trusted) + 1s);
  };
  // A second server with its own CA supplies trust that does not cover the first server.
  auto other = testing::Standin::start({.tls = true});
  ASSERT_TRUE(other.has_value()) << other.error();

  write(standin_->ca_file());
  environment_.set("SSL_CERT_FILE", trusted.string());
  // Both connection kinds succeed under the first CA, and the kept call leaves a connection
  // checked under that trust.
  for (const Connection connection : {Connection::kOwn, Connection::kKept}) {
    EXPECT_TRUE(over(connection, "GET", url("/api/health")).has_value());
  }
  write((*other)->ca_file());
  // The same path now holds the other CA. The first server fails and the second passes, so the new
  // file contents count.
  EXPECT_FALSE(over(Connection::kOwn, "GET", url("/api/health")).has_value());
  EXPECT_TRUE(over(Connection::kOwn, "GET", (*other)->origin() + "/api/health").has_value());
  environment_.set("SSL_CERT_FILE", (*other)->ca_file().string());
  // The kept connection from earlier was checked under the old path's trust, so it must not serve
  // this exchange.
  EXPECT_FALSE(over(Connection::kKept, "GET", url("/api/health")).has_value())
      << "a connection checked under another trust store is not reused";
  // Trust is put back on the original path, and a fresh connection to the first server passes
  // again.
  write(standin_->ca_file());
  environment_.set("SSL_CERT_FILE", trusted.string());
  EXPECT_TRUE(over(Connection::kOwn, "GET", url("/api/health")).has_value());
}

// Eight threads share the kept connections: every exchange is answered and every request reaches
// the backend exactly once. ThreadSanitizer watches this one.
TEST_F(BackendExchangeTest, EightThreadsShareTheKeptConnections) {
  // That is 8 × 500 = 4000 exchanges, each with its own target.
  constexpr int kThreads = 8;
  constexpr int kExchanges = 500;
  standin_->clear_requests();
  // Atomic because every thread increments it.
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so the checks below see every finished exchange.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int i = 0; i < kExchanges; ++i) {
          // Each thread's 500 exchanges split into 50 over a new connection (i % 10 == 0), 50 over
          // their own (i % 10 == 5) and 400 over kept ones.
          const Connection connection = i % 10 == 0   ? Connection::kNew
                                        : i % 10 == 5 ? Connection::kOwn
                                                      : Connection::kKept;
          // i % 3 == 0 makes 167 of each thread's 500 exchanges POSTs, which mixes methods on
          // shared connections.
          const std::string method = i % 3 == 0 ? "POST" : "GET";
          const std::string target = fmt::format("/api/echo?t={}&i={}", thread, i);
          if (!over(connection, method, url(target)).has_value()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int> received;
  for (const auto& record : standin_->requests()) ++received[record["target"].get<std::string>()];
  // 4000 distinct targets, each counted once, show that no request was lost or sent twice.
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kExchanges));
  for (const auto& [target, count] : received) EXPECT_EQ(count, 1) << target;
}

}  // namespace
}  // namespace orvik::backend
