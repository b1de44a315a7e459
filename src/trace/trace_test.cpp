/*
 * Checks format_trace_line against fixed expected lines.
 */
#include "trace/trace.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(TraceTest, LineFormat) {
  // The cases cover rounding up to a whole second, 400,000 ns rounding down to 0.000, an empty
  // thread name printed as "-", and a time wider than nine characters, which is printed in full
  // rather than cut.
  const struct {
    nanoseconds elapsed;
    std::string_view thread;
    std::string_view message;
    std::string_view expected;
  } cases[] = {
      {nanoseconds(0), "main", "start 0.9.2.0 gate http://127.0.0.1:1234",
       "    0.000 [main] start 0.9.2.0 gate http://127.0.0.1:1234\n"},
      {milliseconds(12'345), "orvik-gate-request", "gate GET /api/cabinets",
       "   12.345 [orvik-gate-request] gate GET /api/cabinets\n"},
      {nanoseconds(1'999'600'000), "orvik-signer", "x", "    2.000 [orvik-signer] x\n"},
      {nanoseconds(400'000), "", "unnamed", "    0.000 [-] unnamed\n"},
      {milliseconds(123'456'789), "main", "long run", "123456.789 [main] long run\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_trace_line(c.elapsed, c.thread, c.message), c.expected)
        << "elapsed ns: " << c.elapsed.count() << ", thread: " << c.thread;
  }
}

}  // namespace
}  // namespace orvik
