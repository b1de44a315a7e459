// The scanner through the gate over real sockets, in front of the stand-in backend: the seven
// routes with their refusals, a keyboard session whose scans the sender delivers, the backend's
// answers as the readings show them, the workstation identity binding scans and sessions, and the
// sweep of the watched sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "fakes/signed_in_session.hpp"
#include "scanner/outbox.hpp"
#include "scanner/sqlite.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::GateRig;
using testing::GateRigOptions;
using testing::SignedInSession;

// Thumbprint of the certificate the fixture's session starts signed in with; tests that switch to
// kOtherThumbprint and back use it to check that scans stay bound to the identity that took them.
constexpr std::string_view kThumbprint = "6E4D8A2B1C9F00112233445566778899AABBCCDD";
constexpr std::string_view kOtherThumbprint = "00112233445566778899AABBCCDDEEFF00112233";
// Lowercase 32-character hex session id; the refusal table sends the same id in uppercase and
// expects it refused, so the case of the letters matters.
const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kOtherSession = "fedcba9876543210fedcba9876543210";
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
// Upper bound for each eventually() poll that waits on the background sender or sweep.
constexpr auto kLimit = 20s;

// Status and parsed body of one reply from the scanner routes.
struct Answer {
  int status = 0;
  json body;
};

class ScannerRoutesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh rig whose session factory signs in with kThumbprint on "prod", and a
  // standin scanning session for cabinet kCabinet and kSession, so that a bare start() is
  // accepted.
  void SetUp() override {
    rig_ = std::make_unique<GateRig>(GateRigOptions{
        .session = [this](const backend::BackendClient&, auto) {
          auto session = std::make_unique<SignedInSession>(std::string(kThumbprint), "prod");
          // The returned unique_ptr passes ownership out of the factory; session_ is only a
          // non-owning handle, used later to call sign_in_as.
          session_ = session.get();
          return session;
        }});
    (void)rig_->standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kSession}});
  }

  // Prefixes /local/scanner/ to the command, so "stop" becomes /local/scanner/stop on the gate's
  // window.
  Answer call(const std::string& method, const std::string& command, const std::string& body = {}) {
    const auto reply = rig_->window(method, "/local/scanner/" + command, body);
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so a bad
    // reply fails the comparison instead of throwing out of the test.
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }
  Answer post(const std::string& command, const json& body) {
    return call("POST", command, body.dump());
  }
  // GET state must answer 200; the returned view carries session, active, pending, last_error and
  // readings.
  json state() {
    const Answer answer = call("GET", "state");
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body;
  }
  // Defaults match the session the standin was given in SetUp.
  Answer start(const std::string& session = kSession, std::int64_t cabinet = kCabinet) {
    return post("start", {{"cabinet_id", cabinet}, {"session_id", session}});
  }
  // reading_id is taken as json so callers can send a string, an empty string, null or a number.
  Answer read(const std::string& code, const json& reading_id) {
    return post("read", {{"code", code}, {"reading_id", reading_id}});
  }

  // The reading's row in the status view, once the sender has settled it.
  json settled(const std::string& reading_id) {
    json found;
    (void)eventually(
        [&] {
          const json view = state();
          for (const json& reading : view["readings"]) {
            // A row counts only once its state has left "pending"; until the sender has an answer
            // the poll keeps looking.
            if (reading["id"] == reading_id && reading["state"] != "pending") {
              found = reading;
              return true;
            }
          }
          return false;
        },
        kLimit);
    // found stays null when the limit runs out, and the failure prints the whole view.
    EXPECT_FALSE(found.is_null()) << "not settled: " << state().dump();
    return found;
  }

  [[nodiscard]] std::filesystem::path database() const {
    return rig_->profile / "scanner" / "scanner.sqlite";
  }
  // Opens a separate connection on the store file, steps once and returns the first column, so the
  // query must yield exactly one row, as COUNT(*) does.
  std::int64_t count(const std::string& sql) {
    auto connection = scanner::Connection::open(database());
    EXPECT_TRUE(connection.has_value());
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->int64(0);
  }

  std::unique_ptr<GateRig> rig_;
  SignedInSession* session_ = nullptr;
};

const std::string kReading1 = "3f2c1b6e-8a4d-4c2b-9e1f-0a1b2c3d4e5f";
// Braced uppercase form of a GUID; the keyboard test checks it comes back exactly as written.
const std::string kReading2 = "{7D4A2C10-1B2C-4D5E-8F90-A1B2C3D4E5F6}";

TEST_F(ScannerRoutesTest, RefusedRequestsAndUnknownCommands) {
  // Pads {"x":"…"} to exactly 32000 bytes: the wrapper is 8 bytes, so 31992 'a's. One more 'a'
  // makes 32001 bytes, which is refused with 400, while the exact size is accepted by stop.
  const std::string exact(32'000 - std::string(R"({"x":""})").size(), 'a');
  const struct {
    std::string method, command, body;
    int status;
    json answer;
  } cases[] = {
      {"GET", "start", "", 404, {{"error", "Команда сканера не найдена."}}},
      {"POST", "state", "{}", 404, {{"error", "Команда сканера не найдена."}}},
      {"POST", "shutdown", "{}", 404, {{"error", "Команда сканера не найдена."}}},
      {"POST", "stop", "", 400, {{"error", "Неверный запрос сканера."}}},
      {"POST", "stop", "[]", 400, {{"error", "Неверный запрос сканера."}}},
      {"POST", "stop", "{\"a\":", 400, {{"error", "Неверный запрос сканера."}}},
      {"POST", "stop", R"({"x":")" + exact + "a\"}", 400, {{"error", "Неверный запрос сканера."}}},
      {"POST", "stop", R"({"x":")" + exact + "\"}", 200, {{"active", false}}},
      {"POST", "start", R"({"cabinet_id":101,"session_id":"0123456789ABCDEF0123456789ABCDEF"})",
       400, {{"error", "Неверный сеанс сканирования."}}},
      {"POST", "start", R"({"cabinet_id":"101","session_id":")" + kSession + "\"}", 400,
       {{"error", "Неверный сеанс сканирования."}}},
      {"POST", "start", R"({"cabinet_id":9223372036854775808,"session_id":")" + kSession + "\"}",
       400, {{"error", "Неверный сеанс сканирования."}}},
      {"POST", "read", R"({"code":"0104600000000000"})", 400,
       {{"error", "Сканирование не включено для выбранного кабинета."}}},
      {"POST", "reprint", R"({"request_id":"nope","cabinet_id":101})", 400,
       {{"error", "Неверный идентификатор перепечатки."}}},
      {"POST", "reprint", R"({"request_id":")" + kReading1 + R"(","cabinet_id":"101"})", 400,
       {{"error", "Неверный сеанс сканирования."}}},
      {"POST", "settings", R"({"source":"keyboard","speed":9600})", 400,
       {{"error", "Неверные настройки сканера."}}},
      {"POST", "settings", R"({"source":"serial","port":"COM0","print_required":false})", 400,
       {{"error", "Выберите последовательный порт COM."}}},
      {"POST", "settings", R"({"baudrate":9601,"print_required":false})", 400,
       {{"error", "Выберите скорость COM-порта."}}},
      {"POST", "settings", R"({"label_size":"100x60","print_required":false})", 400,
       {{"error", "Выберите размер этикетки."}}},
      {"POST", "settings", R"({"printer":"Zebra"})", 400,
       {{"error", "Выберите доступный принтер этикеток."}}},
  };
  // The table covers the refusals: a wrong method or unknown command gives 404; an empty, array,
  // truncated or oversized body gives 400; start refuses an uppercase session id, a text cabinet
  // id and 9223372036854775808, one past the largest int64; read refuses when no session is
  // started.
  for (const auto& c : cases) {
    const Answer answer = call(c.method, c.command, c.body);
    // substr(0, 80) keeps failure messages readable when the body is one of the 32000-byte cases.
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.command << " " << c.body.substr(0, 80);
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.command << " " << c.body.substr(0, 80);
  }
}

TEST_F(ScannerRoutesTest, SettingsAreSavedCompactAndShownWithTheDevices) {
  // Only two fields are posted; the answer must still carry every setting, with the rest filled
  // from defaults.
  const Answer changed = post("settings", {{"print_required", false}, {"label_size", "100x50"}});
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  const json expected{{"baudrate", 9600}, {"dpi", 203},          {"label_size", "100x50"},
                      {"port", ""},       {"print_required", false}, {"printer", ""},
                      {"source", "keyboard"}};
  EXPECT_EQ(changed.body["settings"], expected);
  EXPECT_EQ(changed.body["serial_available"], true);
  EXPECT_EQ(changed.body["printers"], json::array());
  EXPECT_TRUE(changed.body["ports"].is_array());
  // The saved file must equal expected.dump(): compact, with keys in the sorted order nlohmann's
  // default object keeps.
  EXPECT_EQ(read_file(rig_->profile / "scanner" / "scanner-settings.json").value_or(""),
            expected.dump());
  EXPECT_EQ(call("GET", "devices").body["settings"], expected);
}

TEST_F(ScannerRoutesTest, AKeyboardSessionStoresScansOnceAndTheSenderDeliversThem) {
  const Answer started = start();
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["active"], true);
  EXPECT_EQ(started.body["session"], kSession);
  // Hardware settings are refused while a session is active.
  EXPECT_EQ(post("settings", {{"print_required", false}}).body,
            json({{"error", "Сначала приостановите сканирование, затем меняйте оборудование."}}));

  // The literal is split after \x1D because a hex escape runs on through any following hex digits;
  // written as "\x1D91" the 9 and 1 would join the escape.
  const std::string code = "0104600000000000215ABC\x1D" "91EE07";
  const Answer first = read(code, kReading1);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, json({{"queued", true}, {"reading_id", kReading1}}));
  // Same id with the same code is answered exactly as the first post, while the same id with
  // different content (next line) is refused.
  EXPECT_EQ(read(code, kReading1).body, first.body) << "a repeated post answers as the first";
  EXPECT_EQ(read(code + "X", kReading1).body,
            json({{"error", "Содержимое повтора скана изменилось."}}));
  EXPECT_EQ(post("read", {{"code", code}, {"reading_id", 7}}).body,
            json({{"error", "Неверный идентификатор скана."}}));
  EXPECT_EQ(post("read", {{"code", json::array()}}).body,
            json({{"error", "Нужна одна марка длиной не более 4096 символов."}}));

  // The window's own id as it wrote it; a new one for "" and for none; Cyrillic counted in
  // characters (4096 of them are 8192 bytes).
  EXPECT_EQ(read(code, kReading2).body["reading_id"], kReading2);
  // An empty reading_id makes the route mint its own id; the checks expect 36 characters with '4'
  // at index 14, the version digit of a random UUID.
  const Answer fresh = read("0104600000000000216", "");
  ASSERT_EQ(fresh.status, 200);
  const std::string fresh_id = fresh.body["reading_id"];
  EXPECT_EQ(fresh_id.size(), 36u);
  EXPECT_EQ(fresh_id[14], '4');
  std::string cyrillic;
  // Each ж is two bytes in UTF-8, so 4096 of them are 8192 bytes yet accepted, and 4097 are
  // refused: the 4096 limit counts characters.
  for (int i = 0; i < 4096; ++i) cyrillic += "ж";
  EXPECT_EQ(post("read", {{"code", cyrillic}}).status, 200);
  EXPECT_EQ(post("read", {{"code", cyrillic + "ж"}}).status, 400);

  EXPECT_EQ(settled(kReading1), json({{"id", kReading1}, {"message", "Марка принята."}, {"state", "accepted"}}));
  // kReading2 carries the same code as kReading1, so the backend reports it as a repeat that left
  // the counter unchanged.
  EXPECT_EQ(settled(kReading2)["message"], "Повтор марки: счётчик не изменился.");
  EXPECT_EQ(settled(fresh_id)["state"], "accepted");
  ASSERT_TRUE(eventually([&] { return state()["pending"] == 0; }, kLimit));
  const json scans = rig_->standin->scanning_scans();
  // Four scans reached the backend (kReading1, kReading2, the fresh id and the Cyrillic one) in
  // the order taken; the repeated post and the refused reads were never stored or sent.
  ASSERT_EQ(scans.size(), 4u) << scans.dump();
  EXPECT_EQ(scans[0]["code"], code);
  EXPECT_EQ(scans[0]["reading_id"], kReading1);
  EXPECT_EQ(scans[0]["cabinet_id"], kCabinet);
  EXPECT_EQ(scans[1]["reading_id"], kReading2);
  EXPECT_EQ(scans[3]["code"], cyrillic);
  const json view = state();
  EXPECT_EQ(view["pending"], 0);
  EXPECT_EQ(view["last_error"], "");
  EXPECT_EQ(view["print_uncertain"], json::array());
  EXPECT_EQ(view["readings"].size(), 4u);
  // readings[0] is the newest, the Cyrillic scan.
  EXPECT_EQ(view["readings"][0]["state"], "accepted") << "newest first";

  EXPECT_EQ(post("stop", json::object()).body, json({{"active", false}}));
  EXPECT_EQ(state()["session"], nullptr);
  // After stop, read is refused because no session is in force.
  EXPECT_EQ(read(code, nullptr).status, 400);
}

TEST_F(ScannerRoutesTest, AStartIsRefusedWithoutChangingTheSessionInForce) {
  ASSERT_EQ(start().status, 200);
  (void)rig_->standin->set_scanning_session(
      {{"cabinet_id", 102}, {"session_id", kOtherSession}, {"paused", true}});
  EXPECT_EQ(start(kOtherSession, 102).body,
            json({{"error", "Сначала продолжите сеанс сборки в ассистенте."}}));
  (void)rig_->standin->set_scanning_session(
      {{"cabinet_id", 102}, {"session_id", kOtherSession}, {"settings", {{"printer", "Zebra"}}}});
  EXPECT_EQ(start(kOtherSession, 102).body,
            json({{"error", "Принтер сохранённого сеанса недоступен на этом рабочем месте."}}));
  // Cabinet 303 is unknown to the standin; its refusal text is passed through, so only the type is
  // checked.
  const Answer unknown = start(kOtherSession, 303);
  EXPECT_EQ(unknown.status, 400) << "the backend's refusal, in its words";
  EXPECT_TRUE(unknown.body["error"].is_string());
  // None of the three refusals replaced the session already started.
  EXPECT_EQ(state()["session"], kSession);

  // Signing in with an empty thumbprint leaves no workstation certificate, and start asks for one.
  session_->sign_in_as("", "");
  EXPECT_EQ(start().body, json({{"error", "Подключите кабинет сертификатом этого рабочего места."}}));
}

TEST_F(ScannerRoutesTest, TheBackendsAnswersSettleTheReadings) {
  ASSERT_EQ(start().status, 200);
  const std::string path = "/api/scanning/sessions/" + kSession + "/scan";
  const std::string long_error(600, 'e');
  const struct {
    json script;
    std::string state, message;
  } cases[] = {
      {{{"status", 422}, {"body", R"({"error":"Код не из этой партии."})"}}, "rejected",
       "Код не из этой партии."},
      {{{"status", 409}}, "rejected", "Скан не принят."},
      {{{"status", 404}, {"body", R"({"error":""})"}}, "rejected", ""},
      {{{"status", 400}, {"body", json({{"error", long_error}}).dump()}}, "rejected",
       std::string(500, 'e')},
      {{{"status", 200}, {"body", "[]"}}, "accepted", "Марка принята."},
  };
  // n makes a distinct id per case; one appended digit keeps each id 36 characters long for these
  // five cases.
  int n = 0;
  for (const auto& c : cases) {
    json script = c.script;
    script["method"] = "POST";
    script["path"] = path;
    // times 1 applies the scripted answer to a single post, so each case settles on its first
    // delivery.
    script["times"] = 1;
    rig_->standin->script(script);
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    ASSERT_EQ(read("code-" + id, id).status, 200);
    const json reading = settled(id);
    EXPECT_EQ(reading["state"], c.state) << c.script.dump();
    EXPECT_EQ(reading["message"], c.message) << c.script.dump();
  }

  // An unavailable backend keeps the scan pending; one refusal is no failure of the sender's yet
  // (the next post waits half a second, long enough to look).
  rig_->standin->script({{"method", "POST"}, {"path", path}, {"status", 503}});
  const std::string kept = "00000000-0000-4000-8000-0000000000aa";
  ASSERT_EQ(read("kept", kept).status, 200);
  // Waits until the standin has received the five earlier scans plus `times` posts of the kept
  // one.
  const auto posted = [&](std::size_t times) {
    return eventually(
        [&] { return rig_->standin->scanning_scans().size() >= std::size(cases) + times; },
        kLimit);
  };
  ASSERT_TRUE(posted(1));
  json view = state();
  // After one 503 the scan is still pending and last_error is still empty, so a single refusal is
  // not yet reported.
  EXPECT_EQ(view["pending"], 1);
  EXPECT_EQ(view["last_error"], "");
  ASSERT_TRUE(posted(2)) << "the refused scan is posted again";
  // Once the scripts are cleared the next retry succeeds.
  rig_->standin->clear_scripts();
  EXPECT_EQ(settled(kept)["state"], "accepted");
}

TEST_F(ScannerRoutesTest, ScansBelongToTheIdentityThatMadeThem) {
  const std::string path = "/api/scanning/sessions/" + kSession + "/scan";
  // Every scan post is refused with 503 from the start, so A's two scans stay pending in the
  // store.
  rig_->standin->script({{"method", "POST"}, {"path", path}, {"status", 503}});
  ASSERT_EQ(start().status, 200);
  const std::string a1 = "00000000-0000-4000-8000-0000000000a1";
  const std::string a2 = "00000000-0000-4000-8000-0000000000a2";
  ASSERT_EQ(read("first of A", a1).status, 200);
  ASSERT_EQ(read("second of A", a2).status, 200);

  // Another certificate signs in: the session of the one before stops, and its scans wait.
  session_->sign_in_as(std::string(kOtherThumbprint), "prod");
  // Signing in with another certificate stops the session started under the first.
  ASSERT_TRUE(eventually([&] { return state()["active"] == false; }, kLimit));
  EXPECT_EQ(state()["pending"], 0) << "the view is the current identity's";
  rig_->standin->clear_scripts();
  (void)rig_->standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kOtherSession}});
  ASSERT_EQ(start(kOtherSession).status, 200);
  const std::string b1 = "00000000-0000-4000-8000-0000000000b1";
  ASSERT_EQ(read("first of B", b1).status, 200);
  EXPECT_EQ(settled(b1)["state"], "accepted");
  // Counted in the store itself, since the view hides them: A's two scans are still pending, not
  // sent under B.
  EXPECT_EQ(count("SELECT COUNT(*) FROM readings WHERE state='pending'"), 2)
      << "the other identity's scans are never sent under this one";

  // The first certificate again: its scans go, in the order they were taken.
  session_->sign_in_as(std::string(kThumbprint), "prod");
  ASSERT_TRUE(eventually([&] { return state()["pending"] == 0; }, kLimit));
  json delivered = json::array();
  for (const json& scan : rig_->standin->scanning_scans()) {
    // Only records with a string answer count, which leaves out the posts of A refused with 503.
    if (scan["answer"].is_string()) delivered.push_back(scan["reading_id"]);
  }
  // B's scan went first; A's follow once A signs in again, in the order they were taken.
  EXPECT_EQ(delivered, json({b1, a1, a2}));
}

// A scan is acknowledged only once it is in the store's file: moved, renamed or deleted while the
// program runs, the file the kept connection has open is no place for it, and the next scan is
// refused until the store is back where it belongs (then a retry of the refused one is taken).
TEST_F(ScannerRoutesTest, AScanIsNeverAcknowledgedIntoAStoreThatWasMovedAway) {
  namespace fs = std::filesystem;
  ASSERT_EQ(start().status, 200);
  // One scan stored before anything is moved, so the store's files exist on disk.
  ASSERT_EQ(read("before", "00000000-0000-4000-8000-0000000000c0").status, 200);
  const fs::path folder = database().parent_path();
  const fs::path moved_folder = folder.string() + ".moved";
  // Collects the database file and its -wal and -shm companions, whichever exist in the folder.
  const auto store_files = [&](const fs::path& in) {
    std::vector<fs::path> files;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = in / (std::string(scanner::kDatabaseFileName) + suffix);
      if (fs::exists(file)) files.push_back(file);
    }
    return files;
  };
  // Renames the store's files whose names begin with `from` to begin with `to`.
  const auto rename_store = [&](const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = folder / (from + suffix);
      if (fs::exists(file)) fs::rename(file, folder / (to + suffix));
    }
  };
  const struct {
    std::string name;
    std::function<void()> away, back;
  } cases[] = {
      {"the files renamed", [&] { rename_store("scanner.sqlite", "moved.sqlite"); },
       [&] { rename_store("moved.sqlite", "scanner.sqlite"); }},
      {"the folder renamed", [&] { fs::rename(folder, moved_folder); },
       [&] { fs::rename(moved_folder, folder); }},
      {"the files deleted",
       [&] {
         // Deleting leaves nothing to move back, so this case has no `back`.
         for (const fs::path& file : store_files(folder)) fs::remove(file);
       },
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    c.away();
    // With the store gone from its path, read answers 503 with an error naming the buffer, not an
    // acknowledgement.
    const Answer refused = read("while away", id);
    EXPECT_EQ(refused.status, 503) << refused.body.dump();
    EXPECT_TRUE(refused.body.value("error", "").starts_with("Буфер сканера недоступен: "))
        << refused.body.dump();
    // Without a way back, a second read is refused the same way.
    if (!c.back) {
      EXPECT_EQ(read("still away", id).status, 503);
      continue;
    }
    c.back();
    // The same id and content are accepted once the store is back, and the count below shows
    // exactly one row for it.
    EXPECT_EQ(read("while away", id).status, 200) << "the retry, once the store is back";
    EXPECT_EQ(count("SELECT COUNT(*) FROM readings WHERE id='" + id + "'"), 1);
  }
}

TEST_F(ScannerRoutesTest, ALogoutEndsTheScanningSession) {
  ASSERT_EQ(start().status, 200);
  // Logging out and then signing in again with the same certificate leaves no active session.
  EXPECT_EQ(rig_->window("POST", "/local/logout").status, 200);
  session_->sign_in_as(std::string(kThumbprint), "prod");
  EXPECT_EQ(state()["active"], false);
}

TEST_F(ScannerRoutesTest, TheOutboxTakesTenThousandPendingScansAndNoMore) {
  ASSERT_EQ(start().status, 200);
  {
    // Scans of a workstation identity that is not signed in wait; here they fill the outbox.
    auto connection = scanner::Connection::open(database());
    ASSERT_TRUE(connection.has_value());
    // The fillers go in one transaction, committed once rather than row by row.
    ASSERT_TRUE(connection->execute("BEGIN").has_value());
    for (int i = 0; i < scanner::kOutboxCapacity - 1; ++i) {
      auto insert = connection->prepare(
          "INSERT INTO readings(id,cabinet,session,identity,content,created) "
          "VALUES(?,1,'s','another',x'00',0)");
      ASSERT_TRUE(insert.has_value());
      ASSERT_TRUE(insert->bind_text(1, "filler-" + std::to_string(i)).has_value());
      ASSERT_TRUE(insert->step().has_value());
    }
    ASSERT_TRUE(connection->execute("COMMIT").has_value());
  }
  // Refusing every post keeps the test's own scan pending too, so it takes the last free place.
  rig_->standin->script({{"method", "POST"},
                         {"path", "/api/scanning/sessions/" + kSession + "/scan"},
                         {"status", 503}});
  EXPECT_EQ(read("the last place", kReading1).status, 200);
  // The next new scan finds the outbox full and gets 429.
  const Answer full = read("one too many", nullptr);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["error"],
            "Буфер компьютера заполнен. Остановите сканер и дождитесь обработки; сканы из "
            "открытого окна будут сохранены автоматически.");
  // A repeat of a stored reading is answered 200 without needing a new place.
  EXPECT_EQ(read("the last place", kReading1).status, 200) << "a repeat takes no new place";
}

TEST_F(ScannerRoutesTest, TheSweepForgetsFinishedSessionsButNeverTheActiveOne) {
  ASSERT_EQ(start().status, 200);
  // Counts the sessions the sweep watches, read from delivery_sessions in the store.
  const auto watched = [&] { return count("SELECT COUNT(*) FROM delivery_sessions"); };
  const std::string status_path = "/api/scanning/sessions/" + kSession;
  // Three status requests show the sweep runs repeatedly, not only once at start.
  ASSERT_TRUE(eventually(
      [&] { return rig_->standin->bearer_tokens("GET", status_path).size() >= 3; }, kLimit))
      << "the sweep asks for the session's status";
  EXPECT_EQ(watched(), 1);

  // A box waiting for its label is tried at every sweep until the backend has it spooled.
  (void)rig_->standin->set_scanning_session(
      {{"cabinet_id", kCabinet}, {"session_id", kSession},
       {"boxes", {{{"id", 12}, {"state", "awaiting_label"}}}}});
  // A box awaiting its label makes the sweep report an error until the backend has the label
  // spooled.
  ASSERT_TRUE(eventually([&] { return state()["last_error"] != ""; }, kLimit));
  // box_id sent as text "12" is not matched against the numeric box id.
  EXPECT_EQ(post("reprint", {{"request_id", kReading1}, {"cabinet_id", kCabinet},
                             {"session_id", kSession}, {"box_id", "12"}})
                .body,
            json({{"error", "Готовый набор или короб не найден в этом сеансе."}}))
      << "the box is not done, and a text id is not the number";
  (void)rig_->standin->set_scanning_session(
      {{"cabinet_id", kCabinet}, {"session_id", kSession},
       {"boxes", {{{"id", 12}, {"state", "done"}, {"print_state", "spooled"}}}}});
  const Answer reprint = post("reprint", {{"request_id", kReading1}, {"cabinet_id", kCabinet},
                                          {"session_id", kSession}, {"box_id", 12}});
  // With no printer configured, the reprint of a spooled box cannot succeed.
  EXPECT_NE(reprint.status, 200) << "no printer: never a success";
  // Once the box is spooled, the sweep clears last_error.
  ASSERT_TRUE(eventually([&] { return state()["last_error"] == ""; }, kLimit));
  EXPECT_EQ(watched(), 1) << "the active session stays watched";

  ASSERT_EQ(post("stop", json::object()).status, 200);
  // After stop the session is no longer active, and the sweep drops it from delivery_sessions.
  ASSERT_TRUE(eventually([&] { return watched() == 0; }, kLimit));
}

}  // namespace
}  // namespace orvik
