/*
 * Checks the memory's backoff sequence, its reset after a success, and how settling, forgetting
 * and keep_sessions treat keys that differ in only one field.
 */
#include "scanner/label_sweep_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvik::scanner {
namespace {

using namespace std::chrono_literals;
using Box = LabelSweepMemory::Box;

const Box kBox{.identity = "A", .cabinet = 7, .id = "12"};
// A default steady_clock time point; the tests only add offsets to it.
const LabelSweepMemory::Clock::time_point kStart{};

TEST(LabelSweepMemory, TheWaitAfterEachFailureDoublesUpToAMinuteAndEndsWithASuccess) {
  LabelSweepMemory memory;
  EXPECT_EQ(memory.waiting(kBox, kStart), std::nullopt);
  // The eighth failure would double 32 s to 64 s; the cap holds that wait and every later one at
  // 60 s.
  const std::vector<std::chrono::milliseconds> waits = {500ms, 1s,  2s,  4s,  8s,
                                                        16s,   32s, 60s, 60s, 60s};
  auto now = kStart;
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    memory.failed(kBox, "s", now, "Выберите принтер", /*acknowledged=*/false);
    EXPECT_EQ(memory.waiting(kBox, now), "Выберите принтер");
    // One millisecond short of retry_at the box still waits; at retry_at it may go.
    EXPECT_EQ(memory.waiting(kBox, now + wait - 1ms), "Выберите принтер");
    EXPECT_EQ(memory.waiting(kBox, now + wait), std::nullopt);
    EXPECT_FALSE(memory.settled(kBox));
    now += wait;
  }
  // An unacknowledged success erases the entry, so the next failure restarts at 500 ms.
  memory.succeeded(kBox, "s", /*acknowledged=*/false);
  EXPECT_EQ(memory.size(), 0U);
  memory.failed(kBox, "s", now, "again", false);
  EXPECT_EQ(memory.waiting(kBox, now + 499ms), "again") << "the first wait once more";
  EXPECT_EQ(memory.waiting(kBox, now + 500ms), std::nullopt);
}

TEST(LabelSweepMemory, AnAcknowledgementTakenSettlesTheBoxEvenWhenItsPrintFailed) {
  LabelSweepMemory memory;
  const Box other{.identity = "A", .cabinet = 8, .id = "12"};
  const Box another_identity{.identity = "B", .cabinet = 7, .id = "12"};
  memory.failed(kBox, "s", kStart, "Тестовый принтер не выбран.", /*acknowledged=*/true);
  EXPECT_TRUE(memory.settled(kBox));
  // Same box id, but the cabinet or the identity differs, so these are other keys.
  EXPECT_FALSE(memory.settled(other));
  EXPECT_FALSE(memory.settled(another_identity));
  memory.succeeded(other, "s", /*acknowledged=*/true);
  EXPECT_TRUE(memory.settled(other));
  memory.forget(other);
  EXPECT_FALSE(memory.settled(other));

  // Sessions no longer watched take their boxes with them; other identities' stay.
  memory.succeeded(another_identity, "s", true);
  memory.succeeded(other, "t", true);
  // kBox's entry holds session "s" in cabinet 7, which is not watched, so it goes; other's entry
  // holds (8, "t") and stays; identity B is not touched.
  memory.keep_sessions("A", {{8, "t"}});
  EXPECT_FALSE(memory.settled(kBox));
  EXPECT_TRUE(memory.settled(other));
  EXPECT_TRUE(memory.settled(another_identity));
}

}  // namespace
}  // namespace orvik::scanner
