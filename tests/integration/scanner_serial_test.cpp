// A serial scanning session through the gate, on a real pseudo-terminal pair: the scanner writes at
// one end, the session reads the other as its port. Scans are cut from the byte stream, stored and
// delivered to the stand-in exactly once; a scan the line may not carry, or a port that goes away,
// ends the session with an error row saying why; a stop first stores what the port has received
// and writes an error row for a scan it cut in half.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/posix/pty_pair.hpp"
#include "fakes/signed_in_session.hpp"
#include "scanner/identity.hpp"
#include "scanner/outbox.hpp"
#include "scanner/runtime.hpp"
#include "scanner/sqlite.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"

namespace orvik::scanner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 20s;  // what a healthy run needs is far less
constexpr std::int64_t kCabinet = 201;
const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kThumbprint = "5a1c0e7b9d2f4a6c8e0b1d3f5a7c9e1b3d5f7a9c";

// Polls `condition` until it holds or the limit passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition) {
  return testing::eventually(std::move(condition), kLimit);
}

struct Answer {
  int status = 0;
  json body;
};

class ScannerSerialTest : public ::testing::Test {
 protected:
  ScannerSerialTest()
      : rig_(testing::GateRigOptions{.session = [](const backend::BackendClient&, auto) {
          return std::make_unique<testing::SignedInSession>(kThumbprint, "prod");
        }}) {}

  void SetUp() override {
    ASSERT_TRUE(pair_.ready());
    // The settings take socat's link to the pty: the name check follows it to the device.
    const Answer settings = call("POST", "/local/scanner/settings",
                                 {{"source", "serial"},
                                  {"port", pair_.port()},
                                  {"baudrate", 9600},
                                  {"print_required", false}});
    ASSERT_EQ(settings.status, 200) << settings.body.dump();
    ASSERT_EQ(settings.body["settings"]["port"], pair_.port()) << settings.body.dump();
  }

  Answer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    const testing::RawReply reply =
        rig_.window(method, target, body.is_null() ? std::string() : body.dump());
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }

  // The status view; an empty object when there is none.
  [[nodiscard]] json state() {
    json view = call("GET", "/local/scanner/state").body;
    return view.is_object() ? view : json::object();
  }

  // A session of the stand-in (its settings: the head first, no printer) started on the port.
  void start_session(const std::string& session = kSession) {
    (void)rig_.standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", session}});
    const Answer started =
        call("POST", "/local/scanner/start", {{"cabinet_id", kCabinet}, {"session_id", session}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    ASSERT_EQ(started.body["active"], true) << started.body.dump();
  }

  Answer stop() { return call("POST", "/local/scanner/stop", json::object()); }

  [[nodiscard]] bool session_ended() {
    const json view = state();
    return view.value("active", true) == false;
  }

  // The readings of `session` as the store has them, newest first: the status view lists only
  // those of the active session, and these sessions have ended.
  [[nodiscard]] std::vector<ReadingStatus> readings_of(const std::string& session) {
    const auto runtime = rig_.services->scanner().existing();
    const auto identity = compute_identity(rig_.services->account_status());
    EXPECT_TRUE(runtime && identity);
    if (!runtime || !identity) return {};
    auto readings = recent_readings(runtime->database(),
                                    {.id = session, .identity = *identity, .cabinet = kCabinet});
    EXPECT_TRUE(readings.has_value()) << (readings ? "" : readings.error().message);
    return readings.value_or(std::vector<ReadingStatus>{});
  }

  // How often the stand-in has counted each code, as accepted or as a duplicate (a scripted answer
  // is listed with its status instead, and counts nothing).
  [[nodiscard]] std::map<std::string, int> accepted() const {
    std::map<std::string, int> counts;
    for (const json& scan : rig_.standin->scanning_scans()) {
      const json code = scan.value("code", json());
      if (code.is_string() && scan.value("answer", json()).is_string()) {
        ++counts[code.get<std::string>()];
      }
    }
    return counts;
  }

  // What the stand-in accepted once the outbox is empty and it has `expected` codes at least.
  [[nodiscard]] std::map<std::string, int> accepted_when_delivered(std::size_t expected) {
    EXPECT_TRUE(eventually([&] {
      return state().value("pending", -1) == 0 && accepted().size() >= expected;
    })) << state().dump();
    return accepted();
  }

  testing::PtyPair pair_;
  testing::GateRig rig_;
};

TEST_F(ScannerSerialTest, ScansOnTheLineAreStoredThenDeliveredOnce) {
  start_session();
  // The backend answers the scans 503 at first: they wait in the store.
  rig_.standin->script({{"method", "POST"},
                        {"path", "/api/scanning/sessions/" + kSession + "/scan"},
                        {"status", 503},
                        {"body", R"({"error":"later"})"}});
  const std::string gs1 = std::string("0104600000000017") + '\x1d' + "21ABCDEF" + '\x1d' + "93dGVz";

  // A scan split over two writes, blank lines between scans, and a scan with group separators.
  pair_.write("ABC\r\n\r\nDEF");
  ASSERT_TRUE(eventually([&] { return state()["readings"].size() == 1; })) << state().dump();
  pair_.write("GH\n");
  pair_.write(gs1 + "\r");
  json view;
  ASSERT_TRUE(eventually([&] {
    view = state();
    return view["readings"].size() == 3;
  })) << view.dump();
  EXPECT_EQ(view["pending"], 3);
  for (const json& reading : view["readings"]) EXPECT_EQ(reading["state"], "pending") << view.dump();

  rig_.standin->clear_scripts();
  ASSERT_TRUE(eventually([&] {
    view = state();
    return view["pending"] == 0 && std::ranges::all_of(view["readings"], [](const json& reading) {
             return reading["state"] == "accepted" &&
                    reading["message"] == std::string(kScanAccepted);
           });
  })) << view.dump();
  EXPECT_EQ(view["readings"].size(), 3u);
  EXPECT_EQ(view["active"], true);

  const std::map<std::string, int> expected{{"ABC", 1}, {"DEFGH", 1}, {gs1, 1}};
  EXPECT_EQ(accepted_when_delivered(expected.size()), expected);
  for (const json& scan : rig_.standin->scanning_scans()) {
    EXPECT_EQ(scan.value("session_id", json()), kSession) << scan.dump();
    EXPECT_EQ(scan.value("cabinet_id", json()), kCabinet) << scan.dump();
  }
}

// A scan the framer refuses ends the session; the error row says why, and nothing is delivered.
TEST_F(ScannerSerialTest, ARefusedScanStopsThePort) {
  const struct {
    std::string label;
    std::string session;
    std::string line;
    std::string message;
  } cases[] = {
      {"4097 bytes", "11111111111111111111111111111111", std::string(4097, '7') + "\r",
       "COM-порт остановлен: Скан длиннее 4096 байт; он отклонён целиком."},
      {"a byte above 0x7F", "22222222222222222222222222222222", "0104600000000017\xd0\x96\r",
       "COM-порт остановлен: Сканер должен передавать марки в ASCII без смены раскладки."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start_session(c.session);
    pair_.write(c.line);
    ASSERT_TRUE(eventually([&] { return session_ended(); })) << state().dump();
    const auto readings = readings_of(c.session);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].state, "error");
    EXPECT_EQ(readings[0].message, c.message);
  }
  EXPECT_EQ(state()["pending"], 0);
  EXPECT_TRUE(rig_.standin->scanning_scans().empty()) << rig_.standin->scanning_scans().dump();
}

// Scans the port has received but the session has not read yet are stored by the stop, each once.
// The reader is held up on the store (a transaction of the test has it) with the first scan, so
// that the others wait in the port; the stop waits for the reader, and then for nothing.
TEST_F(ScannerSerialTest, AStopStoresWhatThePortHasReceivedFirst) {
  start_session();
  const auto runtime = rig_.services->scanner().existing();
  ASSERT_TRUE(runtime);
  auto blocker = Connection::open(runtime->database());
  ASSERT_TRUE(blocker.has_value()) << blocker.error().message;
  ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE").has_value());

  // A first scan longer than anything else that may wait in the port below.
  const std::string first = "FIRST-" + std::string(58, '0');
  pair_.write(first + "\r");
  // Blank lines (the framer skips them) until one stays in the port: only blank lines wait there
  // then, so the reader has taken the first scan and waits for the store with it.
  int waiting = 0;
  ASSERT_TRUE(eventually([&] {
    waiting = pair_.waiting_at_port();
    if (waiting == 0) pair_.write("\n");
    return waiting > 0 && waiting < static_cast<int>(first.size());
  })) << waiting;

  std::string batch;
  std::map<std::string, int> expected{{first, 1}};
  for (int i = 0; i < 40; ++i) {
    const std::string code = "0104600000000017" + std::to_string(1000 + i);
    batch += code + (i % 2 == 0 ? "\r" : "\r\n");
    expected[code] = 1;
  }
  pair_.write(batch);
  ASSERT_TRUE(eventually([&] {
    return pair_.waiting_at_port() >= waiting + static_cast<int>(batch.size());
  })) << pair_.waiting_at_port() << " of " << waiting + batch.size();

  auto stopped = std::async(std::launch::async, [this] { return stop(); });
  // The stop waits behind the reader, which waits for the store.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(blocker->execute("ROLLBACK").has_value());
  const Answer answer = stopped.get();
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body, json({{"active", false}}));
  EXPECT_EQ(pair_.waiting_at_port(), 0);

  const auto readings = readings_of(kSession);
  EXPECT_EQ(readings.size(), expected.size());
  EXPECT_TRUE(std::ranges::none_of(readings, [](const ReadingStatus& r) { return r.state == "error"; }));
  EXPECT_EQ(accepted_when_delivered(expected.size()), expected);
}

// A stop in the middle of a scan stores the scans before it and writes the error row for the cut
// one, which is not delivered.
TEST_F(ScannerSerialTest, AStopInTheMiddleOfAScanWritesTheErrorRow) {
  start_session();
  // One write: when the scan before it is stored, the cut one has reached the port too.
  pair_.write("WHOLE\rXYZ");
  ASSERT_TRUE(eventually([&] { return state()["readings"].size() == 1; })) << state().dump();

  const Answer answer = stop();
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(state()["active"], false);
  const auto readings = readings_of(kSession);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].state, "error");
  EXPECT_EQ(readings[0].message,
            "COM-порт остановлен во время незавершённого скана. Эта марка не принята; "
            "отсканируйте её заново.");
  EXPECT_EQ(accepted_when_delivered(1), (std::map<std::string, int>{{"WHOLE", 1}}));
}

// The scanner's side going away (socat ended) ends the session with the port's error.
TEST_F(ScannerSerialTest, ThePeerGoingAwayStopsThePort) {
  start_session();
  pair_.write("BEFORE\r");
  ASSERT_TRUE(eventually([&] { return state()["readings"].size() == 1; })) << state().dump();

  pair_.close_other_end();
  ASSERT_TRUE(eventually([&] { return session_ended(); })) << state().dump();
  const auto readings = readings_of(kSession);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].state, "error");
  const std::string prefix = "COM-порт остановлен: ";
  EXPECT_TRUE(readings[0].message.starts_with(prefix) && readings[0].message.size() > prefix.size())
      << readings[0].message;
  EXPECT_EQ(accepted_when_delivered(1), (std::map<std::string, int>{{"BEFORE", 1}}));
}

}  // namespace
}  // namespace orvik::scanner
