#include "backend/backend_client.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"

namespace orvik::backend {
namespace {

class ScriptedSession final : public SessionTokenSource {
 public:
  explicit ScriptedSession(std::expected<std::string, std::string> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::string, std::string> current_token() override { return answer_; }

 private:
  std::expected<std::string, std::string> answer_;
};

app::AppState state_with(std::expected<std::string, std::string> session) {
  return app::AppState(app::StartupFacts{
      .backend_origin = "https://backend.example",
      .machine_identity = std::string(64, 'a'),
      .session_manager = std::make_shared<ScriptedSession>(std::move(session)),
  });
}

std::string authorization(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (h.name == "Authorization") return h.value;
  }
  return "(none)";
}

TEST(BackendClientTest, CommonHeadersInOrder) {
  auto state = state_with(std::string("session-token"));
  const auto headers = common_headers(state);
  ASSERT_TRUE(headers.has_value()) << headers.error();
  const HttpHeaders expected = {{"tuna-skip-browser-warning", "1"},
                                {"User-Agent", "orvik-chat"},
                                {"X-Machine", std::string(64, 'a')},
                                {"Authorization", "Bearer session-token"}};
  EXPECT_EQ(*headers, expected);
}

TEST(BackendClientTest, BearerTokenRule) {
  const struct {
    std::string_view name;
    std::expected<std::string, std::string> session;
    std::string account;  // empty: none held
    std::string expected;
  } cases[] = {
      {"session wins over account", std::string("s"), "a", "Bearer s"},
      {"logged out uses the account", std::string(), "a", "Bearer a"},
      {"neither sends none", std::string(), "", "(none)"},
  };
  for (const auto& c : cases) {
    auto state = state_with(c.session);
    if (!c.account.empty()) {
      state.external_account.store({.token = c.account, .expires_at = 4'000'000'000});
    }
    const auto headers = common_headers(state);
    ASSERT_TRUE(headers.has_value()) << c.name;
    EXPECT_EQ(authorization(*headers), c.expected) << c.name;
  }
}

TEST(BackendClientTest, FailedRenewalSendsNothing) {
  auto state = state_with(std::unexpected(std::string("Подключите сертификат.")));
  const auto headers = common_headers(state);
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error(), "Подключите сертификат.");

  const auto answer = backend_get(state, "/api/status");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, BackendError::Kind::kInvalid);
  EXPECT_EQ(answer.error().message, "Подключите сертификат.");
}

}  // namespace
}  // namespace orvik::backend
