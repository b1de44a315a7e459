/*
 * Checks how the slot expires its account and how take empties it.
 */
#include "account/external_account.hpp"

#include <gtest/gtest.h>

namespace orvik::account {
namespace {

TEST(ExternalAccountTest, ExpiredAccountIsClearedWhole) {
  ExternalAccountSlot slot;
  slot.store({.token = "acct-token", .expires_at = 1000, .cabinet_id = 7});
  ASSERT_TRUE(slot.current(999).has_value());
  EXPECT_EQ(slot.current(999)->cabinet_id, 7);
  // Expiry is inclusive: at now equal to expires_at (1000) the account is gone.
  EXPECT_FALSE(slot.current(1000).has_value());
  // Clearing is permanent, so asking again with an earlier time finds nothing.
  EXPECT_FALSE(slot.current(0).has_value()) << "an expired account does not come back";
}

TEST(ExternalAccountTest, TakeEmptiesTheSlot) {
  ExternalAccountSlot slot;
  slot.store({.token = "acct-token", .expires_at = 4'000'000'000});
  EXPECT_EQ(slot.token(), "acct-token");
  EXPECT_EQ(slot.take()->token, "acct-token");
  // After take the slot is empty: token() gives "" and a second take gives nullopt.
  EXPECT_EQ(slot.token(), "");
  EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace orvik::account
