// The session sweep of the real program over half a minute, in front of the stand-in backend and
// with the test printer: a box whose label may have come out (its printer failed) is reported as
// uncertain once, not on every sweep; a box that cannot be printed (no printer anywhere) has its
// label fetched again only as its attempts are spaced out, not on every sweep.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/background_program.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/window_program.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
const std::string kSession = "5eeb0000000000000000000000000042";
constexpr auto kWatched = 30s;
// Attempts of a box that keeps failing, spaced out from half a second doubling, in 30 s: about 7.
// On every sweep it would be two hundred.
constexpr std::size_t kMostFetches = 8;

std::size_t count_of(const json& records, const std::string& box) {
  std::size_t count = 0;
  for (const json& record : records) count += record.value("box", "") == box ? 1 : 0;
  return count;
}

TEST(LabelSweepTest, AnUncertainBoxIsReportedOnceAndAnUnprintableOneIsNotFetchedOnEverySweep) {
  auto standin = testing::start_standin({.signing_ca = testing::test_certs().signing_ca()});
  ASSERT_TRUE(standin);
  (void)standin->set_scanning_session(
      {{"cabinet_id", kCabinet},
       {"session_id", kSession},
       {"boxes", json::array({{{"id", 21}, {"state", "done"}, {"label_printer", "Офисный принтер"}},
                              {{"id", 22}, {"state", "awaiting_label"}}})}});
  testing::WindowProgram program(
      *standin, {.certificate = "rsa-valid", .cabinet = kCabinet, .session = kSession});
  program.environment()["ASSISTANT_SCANNER_EMULATE"] = "1";
  ASSERT_TRUE(program.start());

  const std::string status_path = "/api/scanning/sessions/" + kSession;
  ASSERT_TRUE(eventually([&] { return !standin->scanning_acks().empty(); }, 30s))
      << program.client().call_json("GET", "/local/scanner/state").dump();
  const std::size_t sweeps_before = standin->bearer_tokens("GET", status_path).size();

  // Half a minute of sweeps: the acknowledgement stays the only one, and box 22's fetches few.
  const auto end = std::chrono::steady_clock::now() + kWatched;
  bool quiet = true;
  (void)eventually(
      [&] {
        quiet = standin->scanning_acks().size() == 1 &&
                count_of(standin->scanning_labels(), "22") <= kMostFetches;
        return !quiet || std::chrono::steady_clock::now() >= end;
      },
      kWatched + 10s);
  const json acks = standin->scanning_acks();
  const json labels = standin->scanning_labels();
  EXPECT_TRUE(quiet) << acks.size() << " acknowledgements, " << labels.size() << " labels";
  ASSERT_EQ(acks.size(), 1U) << acks.dump();
  EXPECT_EQ(acks[0]["box"], "21");
  EXPECT_EQ(acks[0]["body"]["status"], "uncertain");
  EXPECT_EQ(count_of(labels, "21"), 1U);
  EXPECT_GE(count_of(labels, "22"), 2U) << "box 22 is tried again";
  EXPECT_LE(count_of(labels, "22"), kMostFetches);
  EXPECT_GE(standin->bearer_tokens("GET", status_path).size(), sweeps_before + 50)
      << "the sweeps went on all the while";

  const json state = program.client().call_json("GET", "/local/scanner/state");
  EXPECT_EQ(state["print_uncertain"], json({{{"box", "21"}, {"state", "uncertain"}}}));
  EXPECT_EQ(state["last_error"], "Выберите принтер этикеток в настройках ассистента.")
      << "box 22's failure stays in view between its attempts";

  program.program().terminate();
  EXPECT_EQ(program.program().wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace orvik
