/*
 * Checks that the common headers go out in a fixed order. Also checks that a failing token source
 * stops an authorised GET before any exchange, surfacing the source's message as kInvalid.
 */
#include "backend/backend_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::backend {
namespace {

// Returns the same answer on every call, so each lookup within a test behaves alike.
class ScriptedTokens final : public TokenSource {
 public:
  explicit ScriptedTokens(std::expected<std::string, std::string> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::string, std::string> bearer_token() override { return answer_; }

 private:
  std::expected<std::string, std::string> answer_;
};

// A client whose token source answers as the test chose.
struct ClientWith {
  // `tokens` is declared before `client`, so it is constructed first and the client's reference
  // binds to a live object.
  explicit ClientWith(std::expected<std::string, std::string> token)
      : tokens(std::move(token)), client("https://backend.example", std::string(64, 'a'), tokens) {}
  ScriptedTokens tokens;
  BackendClient client;
};

TEST(BackendClientTest, CommonHeadersInOrder) {
  ClientWith backend(std::string("session-token"));
  const auto headers = backend.client.common_headers();
  ASSERT_TRUE(headers.has_value()) << headers.error();
  // The expected User-Agent assumes http::kUserAgent is "orvik-chat".
  const HttpHeaders expected = {{"tuna-skip-browser-warning", "1"},
                                {"User-Agent", "orvik-chat"},
                                {"X-Machine", std::string(64, 'a')},
                                {"Authorization", "Bearer session-token"}};
  EXPECT_EQ(*headers, expected);
}

TEST(BackendClientTest, FailedRenewalSendsNothing) {
  ClientWith backend(std::unexpected(std::string("Подключите сертификат.")));
  const auto headers = backend.client.common_headers();
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error(), "Подключите сертификат.");

  // The GET fails inside get_headers, so no request reaches the example origin.
  const auto answer = backend.client.get("/api/status");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, BackendError::Kind::kInvalid);
  EXPECT_EQ(answer.error().message, "Подключите сертификат.");
}

}  // namespace
}  // namespace orvik::backend
