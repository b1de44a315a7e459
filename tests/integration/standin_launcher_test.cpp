// A stand-in that another process started and ends (a test launcher's), taken by its origin: for
// default options only, once per process, and never stopped by the test.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/standin.hpp"

namespace orvik {
namespace {

using testing::Standin;
using testing::StandinOptions;

TEST(StandinLauncherTest, ALaunchersStandinIsTakenOnceWithDefaultOptionsOnly) {
  // Under a launcher, the stand-in it started; else one this test starts and ends itself.
  std::unique_ptr<Standin> own;
  std::string origin;
  if (const char* given = std::getenv(testing::kStandinOriginVariable); given && *given) {
    origin = given;
  } else {
    own = testing::start_standin();
    ASSERT_TRUE(own);
    origin = own->origin();
  }

  const struct {
    std::string name;
    StandinOptions options;
  } refused[] = {
      {"TLS", {.tls = true}},
      {"a listening address", {.listen = "127.0.0.1:5173"}},
      {"a state folder", {.state_dir = "state"}},
      {"a signing CA", {.signing_ca = "ca.pem"}},
      {"extra arguments", {.extra_arguments = {"--web", "web"}}},
  };
  for (const auto& c : refused) {
    const auto taken = Standin::attach(origin, c.options);
    ASSERT_FALSE(taken.has_value()) << c.name;
    EXPECT_NE(taken.error().find("asks for " + c.name), std::string::npos) << taken.error();
  }
  for (const std::string bad : {"https://127.0.0.1:1", "http://127.0.0.1",
                                "http://127.0.0.1:", "http://127.0.0.1:8x", "127.0.0.1:80"}) {
    const auto taken = Standin::attach(bad);
    EXPECT_FALSE(taken.has_value()) << bad;
  }

  const auto taken = Standin::attach(origin);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ((*taken)->origin(), origin);
  const auto health = (*taken)->send({.url = "/api/health"});
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);

  const auto again = Standin::attach(origin);
  ASSERT_FALSE(again.has_value()) << "a second Standin would find the first one's state";
  EXPECT_NE(again.error().find("one Standin per process"), std::string::npos) << again.error();
  EXPECT_NONFATAL_FAILURE((void)(*taken)->stop(), "ended by its launcher");
  EXPECT_EQ((*taken)->send({.url = "/api/health"}).value_or(testing::HttpReply{}).status, 200)
      << "the test did not end it";
}

}  // namespace
}  // namespace orvik
