// A serial scanning session through the gate, on a real pseudo-terminal pair: the scanner writes at
// one end, the session reads the other as its port. Scans are cut from the byte stream, stored and
// delivered to the stand-in exactly once; a scan the line may not carry, or a port that goes away,
// ends the session with an error row saying why; a stop first stores what the port has received
// and writes an error row for a scan it cut in half.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/posix/pty_pair.hpp"
#include "fakes/signed_in_session.hpp"
#include "platform/serial_ports.hpp"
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
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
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

// The system's serial ports, counting the ports opened.
class CountedPorts final : public platform::SerialPorts {
 public:
  std::vector<platform::SerialPortDescription> list() const override {
    return platform::SerialPorts::system().list();
  }
  std::expected<void, std::string> check_port_name(std::string_view name) const override {
    return platform::SerialPorts::system().check_port_name(name);
  }
  std::expected<std::unique_ptr<platform::SerialPort>, std::string> open(
      std::string_view name, int baud_rate) const override {
    auto port = platform::SerialPorts::system().open(name, baud_rate);
    opened.fetch_add(1);
    return port;
  }
  mutable std::atomic<int> opened{0};
};

class ScannerSerialTest : public ::testing::Test {
 protected:
  ScannerSerialTest()
      : rig_(testing::GateRigOptions{.session =
                                         [](const backend::BackendClient&, auto) {
                                           return std::make_unique<testing::SignedInSession>(
                                               kThumbprint, "prod");
                                         },
                                     .serial_ports = &ports_}) {}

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

  // Fills the outbox with pending scans of an identity that is not signed in; `free` makes them
  // delivered, and room again.
  void fill_outbox() {
    auto connection = Connection::open(rig_.services->scanner().existing()->database());
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute("BEGIN").has_value());
    for (std::int64_t i = 0; i < kOutboxCapacity; ++i) {
      auto insert = connection->prepare(
          "INSERT INTO readings(id,cabinet,session,identity,content,created) "
          "VALUES(?,1,'s','another',x'00',0)");
      ASSERT_TRUE(insert.has_value());
      ASSERT_TRUE(insert->bind_text(1, "filler-" + std::to_string(i)).has_value());
      ASSERT_TRUE(insert->step().has_value());
    }
    ASSERT_TRUE(connection->execute("COMMIT").has_value());
  }
  void free_outbox() {
    auto connection = Connection::open(rig_.services->scanner().existing()->database());
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(
        connection->execute("UPDATE readings SET state='accepted' WHERE identity='another'")
            .has_value());
  }

  CountedPorts ports_;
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

// A scan framed from the line that the outbox could not take before its session ended (the outbox
// full) is not lost when the next session starts: it is stored under its own session once there
// is room, and otherwise an error row there tells the operator to scan it again (the code itself
// never in the clear).
TEST_F(ScannerSerialTest, ScansAStopCouldNotStoreAreStoredOrReportedAtTheNextStart) {
  const std::string full_session = "0000000000000000000000000000f011";
  const std::string room_session = "00000000000000000000000000000f02";
  start_session(full_session);
  fill_outbox();
  const auto left_behind = [&](const std::string& session, const std::string& code) {
    pair_.write(code + "\r");
    // The outbox refuses the scan: the reader stops the session, the scan still in its queue.
    ASSERT_TRUE(eventually([&] { return session_ended(); })) << state().dump();
    const auto readings = readings_of(session);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_TRUE(readings[0].message.starts_with("COM-порт остановлен: Буфер компьютера заполнен."))
        << readings[0].message;
  };

  // Still full when the next session starts: an error row in the scan's session.
  left_behind(full_session, "LEFT-BEHIND-1");
  start_session("000000000000000000000000000000b1");
  auto readings = readings_of(full_session);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].state, "error");
  EXPECT_EQ(readings[0].message, std::string(kSerialScanNotStored));
  ASSERT_EQ(stop().status, 200);

  // Room again by the next start: the scan is stored under its session and delivered.
  start_session(room_session);
  left_behind(room_session, "LEFT-BEHIND-2");
  free_outbox();
  start_session("000000000000000000000000000000b2");
  readings = readings_of(room_session);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_NE(readings[0].state, "error");
  EXPECT_EQ(accepted_when_delivered(1), (std::map<std::string, int>{{"LEFT-BEHIND-2", 1}}));
  for (const json& scan : rig_.standin->scanning_scans()) {
    EXPECT_EQ(scan["session_id"], room_session) << scan.dump();
  }
}

// A scanner that never stops sending (a continuous mode) cannot hold a stop: the stop reads what
// the port held when it began, for two seconds at most, and answers.
TEST_F(ScannerSerialTest, AStopEndsWhileTheScannerGoesOnSending) {
  start_session();
  std::atomic<bool> sending{true};
  std::jthread scanner([&] {
    for (int n = 0; sending.load(); ++n) {
      if (pair_.writable_within(10ms)) pair_.write("CONT-" + std::to_string(n) + "\r");
    }
  });
  ASSERT_TRUE(eventually([&] { return state()["readings"].size() >= 3; })) << state().dump();

  auto stopped = std::async(std::launch::async, [this] { return stop(); });
  const bool answered = eventually([&] {
    return stopped.wait_for(0ms) == std::future_status::ready;
  });
  sending.store(false);
  scanner.join();
  ASSERT_TRUE(answered) << "the stop is still reading what the scanner sends";
  const Answer answer = stopped.get();
  // Either the session ended, or the port had more than two seconds' worth waiting and the stop
  // says so; the next stop, with the scanner quiet, ends it.
  if (answer.status == 200) {
    EXPECT_EQ(answer.body, json({{"active", false}}));
  } else {
    EXPECT_EQ(answer.status, 400) << "the stop answered, not the client's time limit";
    EXPECT_EQ(answer.body, json({{"error", std::string(kPortStillDelivering)}}));
    EXPECT_EQ(stop().status, 200);
  }
  EXPECT_EQ(state()["active"], false);
}

// A stop that arrives while a start is between opening its port and making its session active
// waits for the start: it never leaves the session shown active with no port. The start is held
// there by the intake lock, which a keyboard scan holds while a transaction of the test keeps the
// store's write lock.
TEST_F(ScannerSerialTest, AStopDuringAStartStopsTheStartedSession) {
  start_session();
  const std::string next = "0000000000000000000000000000000b";
  (void)rig_.standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", next}});
  // The next session's status comes a second late, so that the scan takes the intake lock first.
  const json status = {
      {"paused", false}, {"settings", {{"mode", "set_head_first"}}}, {"boxes", json::array()}};
  rig_.standin->script({{"method", "GET"},
                        {"path", "/api/scanning/sessions/" + next},
                        {"status", 200},
                        {"body", status.dump()},
                        {"delay_ms", 1000},
                        {"times", 1}});
  auto blocker = Connection::open(rig_.services->scanner().existing()->database());
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE").has_value());

  const int opened = ports_.opened.load();
  auto scanned = std::async(std::launch::async, [this] {
    return call("POST", "/local/scanner/read", {{"code", "KEYBOARD-1"}});
  });
  auto started = std::async(std::launch::async, [&] {
    return call("POST", "/local/scanner/start", {{"cabinet_id", kCabinet}, {"session_id", next}});
  });
  ASSERT_TRUE(eventually([&] { return ports_.opened.load() > opened; }));
  // The start has its port and waits for the intake lock; the stop comes now. It may not end
  // before the store is free again (two seconds are plenty to see it end if it could).
  auto stopped = std::async(std::launch::async, [this] { return stop(); });
  (void)stopped.wait_for(2s);
  ASSERT_TRUE(blocker->execute("ROLLBACK").has_value());

  EXPECT_EQ(scanned.get().status, 200);
  const Answer start_answer = started.get();
  EXPECT_EQ(start_answer.status, 200) << start_answer.body.dump();
  const Answer stop_answer = stopped.get();
  EXPECT_EQ(stop_answer.status, 200) << stop_answer.body.dump();
  EXPECT_EQ(state()["active"], false) << "the stop came after the start began";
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
