// The sender over the real scan store, in front of the stand-in backend: a reading stored as the
// intake stores it goes out, or is rejected only when its token can never be read; a backend that
// refuses it unusably makes the sender wait longer each time and, after a few refusals, say why;
// a reading goes out only under the login it was taken for; and a cycle that throws does not end
// the sender.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fault_point.hpp"
#include "fakes/signed_in_session.hpp"
#include "scanner/fernet.hpp"
#include "scanner/identity.hpp"
#include "scanner/intake.hpp"
#include "scanner/outbox.hpp"
#include "scanner/runtime.hpp"
#include "scanner/sqlite.hpp"
#include "scanner/store.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"
#include "support/signer_rig.hpp"
#include "trace/trace.hpp"

namespace orvik::scanner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

constexpr auto kLimit = 30s;  // what a healthy run needs is far less
constexpr std::int64_t kCabinet = 101;
const std::string kSession = "5e4de4000000000000000000000000a1";
const std::string kReading = "5e4de400-0000-4000-8000-000000000001";
const std::string kCode =
    "0104600000000017215SENDER\x1d"
    "93TEST";
const std::string kThumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
const std::string kOtherThumbprint = "FEDCBA98765432100123456789ABCDEF01234567";
// Workstation keys as the two logins' bearer tokens: the stand-in lists each by its digest.
const std::string kToken = "sender-test-login-of-the-first-certificate-0123";
const std::string kOtherToken = "sender-test-login-of-another-certificate-4567";

const json kScanned = {{"kind", "key"}, {"key_sha256", sha256_hex(kToken)}};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since 1970 of the stand-in's "2024-05-01T09:30:00.125Z".
std::int64_t unix_ms_of(const std::string& time) {
  const auto number = [&time](std::size_t at, std::size_t length) {
    return std::stoi(time.substr(at, length));
  };
  const std::chrono::sys_days day = std::chrono::year_month_day(
      std::chrono::year(number(0, 4)), std::chrono::month(static_cast<unsigned>(number(5, 2))),
      std::chrono::day(static_cast<unsigned>(number(8, 2))));
  return std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch()).count() +
         ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
}

// A gate rig whose certificate session the test signs in with another certificate, and a store
// made before the scanner (and its sender) starts, so that a reading waits in it from the first.
class SenderRig {
 public:
  SenderRig()
      : rig_(testing::GateRigOptions{.session = [this](const backend::BackendClient&, auto) {
          auto session = std::make_unique<testing::SignedInSession>(kThumbprint, "prod", kToken);
          session_ = session.get();
          return session;
        }}) {
    (void)rig_.standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kSession}});
    auto key = init_store(folder(), rig_.protection);
    if (!key) throw std::runtime_error(key.error().message);
    key_.emplace(std::move(*key));
    auto identity = compute_identity(rig_.services->account_status());
    if (!identity) throw std::runtime_error(identity.error().message);
    identity_ = *identity;
  }

  [[nodiscard]] std::filesystem::path folder() const { return rig_.profile / "scanner"; }
  [[nodiscard]] std::filesystem::path database() const { return folder() / kDatabaseFileName; }
  [[nodiscard]] const OutboxKey& key() const { return *key_; }

  // The reading kReading with `token` for its content, pending as the intake leaves it.
  void store(const std::string& token) {
    const ScanSession session{.id = kSession, .identity = identity_, .cabinet = kCabinet};
    const std::string hash = sha256_hex(kCode);
    const auto stored = insert_scan(
        database(), session,
        NewScan{.reading_id = kReading, .content_hash = hash, .token = token, .created = 1});
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  }

  // The scanner made, and with it the sender.
  std::shared_ptr<ScannerRuntime> start() {
    auto runtime = rig_.services->scanner().get();
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message);
    return runtime.value_or(nullptr);
  }

  // {"state", "message", "content": whether it is still kept} of kReading.
  [[nodiscard]] json reading() const {
    auto connection = Connection::open(database());
    if (!connection) return json();
    auto row =
        connection->prepare("SELECT state,message,content IS NOT NULL FROM readings WHERE id=?");
    if (!row || !row->bind_text(1, kReading) || !row->step().value_or(false)) return json();
    return {{"state", row->text(0)}, {"message", row->text(1)}, {"content", row->int64(2) == 1}};
  }

  testing::GateRig& rig() { return rig_; }
  testing::SignedInSession& session() { return *session_; }

 private:
  testing::SignedInSession* session_ = nullptr;
  testing::GateRig rig_;
  std::optional<OutboxKey> key_;
  std::string identity_;
};

// The token with one character of its middle changed for another of the alphabet.
std::string altered(std::string token) {
  char& c = token[token.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return token;
}

TEST(ScannerSenderTest, ReadingsGoOutUnderTheirLoginAndWaitWhileTheBackendRefuses) {
  const std::string scan_path = "/api/scanning/sessions/" + kSession + "/scan";
  using Token = std::function<std::string(const OutboxKey&)>;
  const Token fresh = [](const OutboxKey& key) { return fernet_encrypt(key, kCode, unix_now()); };
  const Token ahead = [](const OutboxKey& key) {
    return fernet_encrypt(key, kCode, unix_now() + 3600);
  };
  const Token broken = [](const OutboxKey& key) {
    return altered(fernet_encrypt(key, kCode, unix_now()));
  };
  struct Case {
    std::string name;
    Token token;
    json refusal;       // the stand-in's answer to the first three scans; null: none
    bool accepted;      // else rejected as undecryptable, with its content gone too
    std::size_t posts;  // scans the stand-in got
    std::string shown;  // a last error the status view shows on the way; "": none
  };
  const Case cases[] = {
      {"stamped an hour ahead of the clock (set back since)", ahead, nullptr, true, 1, ""},
      {"an altered token", broken, nullptr, false, 0, ""},
      {"refused with 503 three times", fresh, {{"status", 503}}, true, 4,
       "Сервер не принял скан (HTTP 503). Скан сохранён для повтора."},
      {"refused with 401 three times", fresh, {{"status", 401}}, true, 4,
       "Сервер не принял вход рабочего места (HTTP 401). Скан сохранён для повтора."},
      {"answered 200 with what is not JSON three times", fresh,
       {{"status", 200}, {"body", "<html>"}}, true, 4,
       "Сервер вернул неверный ответ. Скан сохранён для повтора."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig sender;
    sender.store(c.token(sender.key()));
    if (!c.refusal.is_null()) {
      json script = c.refusal;
      script["method"] = "POST";
      script["path"] = scan_path;
      script["times"] = 3;
      sender.rig().standin->script(script);
    }
    const auto runtime = sender.start();
    ASSERT_TRUE(runtime);

    std::set<std::string> shown;
    json reading;
    ASSERT_TRUE(eventually(
        [&] {
          if (const auto view = runtime->state()) shown.insert((*view)["last_error"]);
          reading = sender.reading();
          return reading.value("state", "pending") != "pending";
        },
        kLimit))
        << reading.dump();
    EXPECT_EQ(reading, json({{"state", c.accepted ? "accepted" : "rejected"},
                             {"message", c.accepted ? kScanAccepted : kUndecryptable},
                             {"content", false}}));

    const json scans = sender.rig().standin->scanning_scans();
    EXPECT_EQ(scans.size(), c.posts) << scans.dump();
    for (const json& scan : scans) {
      EXPECT_EQ(scan["credential"], kScanned);
      EXPECT_EQ(scan["reading_id"], kReading);
      EXPECT_EQ(scan["code"], kCode);
    }
    if (c.shown.empty()) {
      EXPECT_EQ(shown, std::set<std::string>({""}));
      continue;
    }
    EXPECT_TRUE(shown.contains(c.shown)) << json(shown).dump();
    EXPECT_TRUE(eventually(
        [&] { return runtime->state().value_or(json())["last_error"] == ""; }, kLimit))
        << "the taken reading clears it";

    // Each post waited longer than the one before: half a second, one, two.
    std::vector<std::int64_t> posted;
    for (const json& request : sender.rig().standin->requests()) {
      if (request["method"] == "POST" && request["target"] == scan_path) {
        posted.push_back(unix_ms_of(request["time"]));
      }
    }
    ASSERT_EQ(posted.size(), 4U);
    for (std::size_t i = 1; i < posted.size(); ++i) {
      const std::int64_t back_off = kFirstBackOff.count() << (i - 1);
      EXPECT_GE(posted[i] - posted[i - 1], back_off - 10) << "before post " << i + 1;
    }
  }
}

// Another certificate signs in between the sender's look that chose the reading and the post: the
// post's own look at the login finds another identity, and the reading waits for its login,
// never posted under the one that came after.
TEST(ScannerSenderTest, AReadingWaitsForItsLoginWhenAnotherSignsInBeforeThePost) {
  SenderRig sender;
  sender.store(fernet_encrypt(sender.key(), kCode, unix_now()));
  sender.session().sign_in_after_next_snapshot(kOtherThumbprint, "prod", kOtherToken);
  const std::size_t before = sender.session().snapshots();
  const auto runtime = sender.start();
  ASSERT_TRUE(runtime);
  // The first cycle's two looks, and the next cycle's first: the first cycle is over.
  ASSERT_TRUE(eventually([&] { return sender.session().snapshots() >= before + 3; }, kLimit));
  EXPECT_EQ(sender.reading().value("state", ""), "pending");
  EXPECT_EQ(sender.rig().standin->scanning_scans(), json::array())
      << "nothing goes out under the login that came after";

  // Its own login again: the reading goes, under that login.
  sender.session().sign_in_after_next_snapshot(kThumbprint, "prod", kToken);
  ASSERT_TRUE(eventually([&] { return sender.reading().value("state", "") == "accepted"; },
                         kLimit));
  const json scans = sender.rig().standin->scanning_scans();
  ASSERT_EQ(scans.size(), 1U) << scans.dump();
  EXPECT_EQ(scans[0]["credential"], kScanned);
}

// Armed for one test, disarmed when it ends (after the rig's threads are joined).
class ArmedFaultPoint {
 public:
  explicit ArmedFaultPoint(std::string name) { arm_fault_point(std::move(name)); }
  ~ArmedFaultPoint() { arm_fault_point({}); }
  ArmedFaultPoint(const ArmedFaultPoint&) = delete;
  ArmedFaultPoint& operator=(const ArmedFaultPoint&) = delete;
};

TEST(ScannerSenderTest, ACycleThatThrowsEndsTheCycleNotTheSender) {
  const auto trace = std::make_shared<testing::CapturedTrace>();
  {
    const ArmedFaultPoint fault("scanner:cycle");
    set_trace_sink(trace);
    SenderRig sender;
    sender.store(fernet_encrypt(sender.key(), kCode, unix_now()));
    const auto runtime = sender.start();
    ASSERT_TRUE(runtime);
    json reading;
    EXPECT_TRUE(eventually(
        [&] {
          reading = sender.reading();
          return reading.value("state", "") == "accepted";
        },
        kLimit))
        << reading.dump();
    EXPECT_EQ(sender.rig().standin->scanning_scans().size(), 1U);
  }
  set_trace_sink(nullptr);
  EXPECT_TRUE(trace->has("sender cycle failed by an exception")) << "the fault point threw";
}

}  // namespace
}  // namespace orvik::scanner
