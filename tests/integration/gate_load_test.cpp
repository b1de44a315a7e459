// The gate under a burst of idle connections: it keeps its connection cap and its thread count, and
// the window's requests are still answered.

#include <gtest/gtest.h>

#include <atomic>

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

// A connection the filter refuses is closed unanswered, and the gate goes on serving the next.
TEST(GateLoadTest, RefusedConnectionsAreClosedAndServingGoesOn) {
  std::atomic<bool> refuse{false};
  testing::GateRig rig(testing::GateRigOptions{
      .session = [](const backend::BackendClient&, auto) {
        return std::make_unique<testing::FixedSession>(std::string("session-token"));
      },
      .admit = [&refuse](const platform::TcpConnection&) { return !refuse.load(); }});
  refuse = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.window("GET", "/local/state").status, 0) << i;
  }
  refuse = false;
  EXPECT_EQ(rig.window("GET", "/local/state").status, 200);
}

}  // namespace
}  // namespace orvik::gate
