/*
 * Checks WorkstationTokens' choice of bearer token. A session's token beats the account's, and an
 * empty session token or an empty API token falls through to the account. Neither gives an empty
 * token, and a session error is passed on unchanged.
 */
#include <gtest/gtest.h>

#include "account/services.hpp"
#include "fakes/fake_session.hpp"

namespace orvik::account {
namespace {

TEST(WorkstationTokensTest, BearerTokenRule) {
  const struct {
    std::string_view name;
    // An engaged value is handed to FixedSession; nullopt builds the tokens without a session,
    // which is token mode.
    std::optional<std::expected<std::string, std::string>> session;  // none: token mode
    std::string api_token;
    std::string account;  // empty: none held
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"session wins over account", std::string("s"), "", "a", std::string("s")},
      {"logged out uses the account", std::string(), "", "a", std::string("a")},
      {"neither gives none", std::string(), "", "", std::string()},
      {"failed renewal is an error", std::unexpected(std::string("renewal failed")), "", "a",
       std::unexpected(std::string("renewal failed"))},
      {"API token wins over account", std::nullopt, "k", "a", std::string("k")},
      {"no API token uses the account", std::nullopt, "", "a", std::string("a")},
  };
  for (const auto& c : cases) {
    std::optional<testing::FixedSession> session;
    if (c.session) session.emplace(*c.session);
    ExternalAccountSlot account;
    // The expiry 4'000'000'000 lies after the current Unix time, so the stored account counts as
    // unexpired.
    if (!c.account.empty()) account.store({.token = c.account, .expires_at = 4'000'000'000});
    WorkstationTokens tokens(session ? &*session : nullptr, c.api_token, account);
    EXPECT_EQ(tokens.bearer_token(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvik::account
