// The gate under a burst of idle connections: it keeps its connection cap and its thread count, and
// the window's requests are still answered.

#include <gtest/gtest.h>

#include "platform/thread_name.hpp"
#include "support/gate_rig.hpp"

namespace orvik::gate {
namespace {

TEST(GateLoadTest, IdleConnectionsCannotLockTheWindowOut) {
  testing::GateRig rig;
  const auto threads_before = platform::process_thread_count();
  ASSERT_TRUE(threads_before.has_value());

  const testing::IdleConnections idle(rig.gate->port(), 500);
  EXPECT_EQ(idle.connected(), 500u);
  for (int i = 0; i < 5; ++i) {
    const testing::RawReply reply = rig.window("GET", "/local/state");
    EXPECT_EQ(reply.status, 200) << i;
  }
  EXPECT_LE(rig.server->connection_count(), 64u);
  const auto threads_during = platform::process_thread_count();
  ASSERT_TRUE(threads_during.has_value());
  EXPECT_LE(*threads_during, *threads_before + 64 + 4);
}

}  // namespace
}  // namespace orvik::gate
