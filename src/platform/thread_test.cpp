/*
 * Checks start_thread: a thread sees its full name through current_thread_name (an empty name
 * stays empty), an exception escaping the body ends only that thread, and a jthread leaving its
 * scope requests the stop its body polls, then joins.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/thread_name.hpp"

namespace orvik {
namespace {

TEST(ThreadTest, StartedThreadKeepsItsFullName) {
  std::string seen_named;
  std::string seen_unnamed = "unset";
  start_thread("orvik-gate-request", [&] { seen_named = current_thread_name(); }).join();
  start_thread("", [&] { seen_unnamed = current_thread_name(); }).join();
  EXPECT_EQ(seen_named, "orvik-gate-request");
  EXPECT_EQ(seen_unnamed, "");
}

TEST(ThreadTest, EscapingExceptionEndsOnlyThatThread) {
  std::atomic<bool> reached_end{false};
  start_thread("orvik-test", [] { throw std::runtime_error("escapes"); }).join();
  start_thread("orvik-test", [] { throw 42; }).join();
  start_thread("orvik-test", [&] { reached_end = true; }).join();
  EXPECT_TRUE(reached_end);
}

TEST(ThreadTest, OwnerStopsAndJoinsOnDestruction) {
  std::atomic<bool> saw_stop{false};
  {
    std::jthread thread = start_thread("orvik-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }
  // No wait is needed: the jthread's destructor requested the stop and joined, so saw_stop was set
  // before this check.
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace orvik
