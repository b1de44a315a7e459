// The backend client against the stand-in over TLS, with scripted answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/backend_client.hpp"
#include "http/http.hpp"
#include "backend/login_post.hpp"
#include "backend/providers.hpp"
#include "common/text.hpp"
#include "fakes/scoped_environment.hpp"
#include "support/standin.hpp"

namespace orvik::backend {
namespace {

using http::exchange;
using http::json_call;
using nlohmann::json;
using namespace std::chrono_literals;

json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  json array = json::array();
  for (const auto& [name, value] : list) array.push_back(json::array({name, value}));
  return array;
}

class BackendExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Standin::start({.tls = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
    environment_.set("SSL_CERT_FILE", standin_->ca_file().string());
    environment_.set("https_proxy", "http://127.0.0.1:9");  // must be ignored
    environment_.set("HTTPS_PROXY", "http://127.0.0.1:9");
  }

  std::string url(const std::string& path) const { return standin_->origin() + path; }

  // A client of the stand-in whose calls carry no token.
  BackendClient client(const std::string& origin) const {
    return BackendClient(origin, std::string(64, 'f'), no_tokens_);
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<testing::Standin> standin_;
  mutable NoTokens no_tokens_;
};

TEST_F(BackendExchangeTest, RedirectIsReturnedNotFollowed) {
  standin_->script({{"method", "GET"},
                    {"path", "/api/moved"},
                    {"status", 302},
                    {"headers", pairs({{"Location", "/api/health"}})},
                    {"body", "moved"}});
  const auto answer = exchange("GET", url("/api/moved"), {}, std::nullopt, 10s, 1000);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved");
  const auto call = json_call("GET", url("/api/moved"), {}, std::nullopt, 10s, 1000);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().kind, BackendError::Kind::kHttpStatus);
  EXPECT_EQ(call.error().text(), "HTTP 302");
  EXPECT_EQ(call.error().body, "moved");
}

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
    for (const auto& [name, value] : standin_->last_request_headers()) {
      if (name == "Content-Length") sent = value;
      EXPECT_NE(name, "Content-Type") << c.method << ": curl's own content type leaked";
      EXPECT_NE(name, "Expect") << c.method;
    }
    EXPECT_EQ(sent, c.content_length) << c.method;
    EXPECT_EQ(standin_->requests().back()["method"], c.method);
  }
}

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
  for (const auto& h : answer->headers) EXPECT_EQ(h.name, to_lower_ascii(h.name)) << h.name;
}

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

  ASSERT_TRUE(exchange("GET", url("/api/health"), {}, std::nullopt, 10s, 1000).has_value());
  bool agent = false;
  for (const auto& [name, value] : standin_->last_request_headers())
    agent = agent || (name == "User-Agent" && value == "orvik-chat");
  EXPECT_TRUE(agent);
}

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
  environment_.unset("SSL_CERT_FILE");  // the stand-in's CA is not among the system's
  const auto untrusted = exchange("GET", url("/api/health"), {}, std::nullopt, 10s, 1000);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, BackendError::Kind::kTransport);
  EXPECT_FALSE(untrusted.error().message.empty());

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
    EXPECT_EQ(result.error().code, "") << c.status << " " << c.body;
  }
  const auto refused =
      login_post(client("https://127.0.0.1:9"), "/api/device/login/start", json::object());
  ASSERT_FALSE(refused.has_value());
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
  EXPECT_EQ(fetch_providers(backend), (std::vector<std::string>{"yandex", "google"}));

  standin_->script({{"method", "GET"},
                    {"path", "/api/oauth/providers"},
                    {"status", 200},
                    {"body", R"({"providers":["google","github","yandex","google"]})"}});
  EXPECT_EQ(fetch_providers(backend), (std::vector<std::string>{"google", "yandex", "google"}));
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : standin_->last_request_headers()) {
    if (name != "Accept") sent.emplace_back(name, value);  // the client's own "*/*"
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tuna-skip-browser-warning", "1"}, {"User-Agent", "orvik-chat"}};
  EXPECT_EQ(sent, expected) << "no identity and no token";

  standin_->clear_scripts();  // the first script that matches answers
  standin_->script(
      {{"method", "GET"}, {"path", "/api/oauth/providers"}, {"status", 500}, {"body", "{}"}});
  EXPECT_EQ(fetch_providers(backend), std::nullopt) << "a failed fetch gives no list";
}

}  // namespace
}  // namespace orvik::backend
