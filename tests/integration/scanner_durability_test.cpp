// Scans survive the program being killed. The real program, signed in with a test certificate in
// front of the stand-in backend, takes 1,000 keyboard scans through its gate while it is killed
// (SIGKILL) at random moments and started again; after each start the window's client enters with
// the new window's launch ticket, starts the same scanning session and posts again every scan it
// got no answer for, with the same reading id and code. Every scan the gate acknowledged reaches
// the stand-in counted once under its reading id, and no scanned code is ever in the clear in the
// program's files (the scan store, its write-ahead log, the trace log).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "scanner/sqlite.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/raw_http.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/window_program.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProgram;
using testing::eventually;
using testing::RawReply;
using namespace std::chrono_literals;

constexpr int kScans = 1000;
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
const std::string kSession = "5ca90000d0ab1e000000000000000001";
const std::string kCertificate = "rsa-valid";
constexpr int kKilledBySigkill = 128 + 9;

// A code as a scanner types it: the GTIN part shared by all, a serial of six digits, the group
// separator and a crypto tail. The serial makes "215" + serial and serial + separator + tail
// distinctive parts of each code.
const std::string kCodeStart = "0104600000000000215";
const std::string kCodeEnd = std::string(1, '\x1D') + "91EE07";

std::string serial_of(int n) { return fmt::format("{:06}", n); }
std::string code_of(int n) { return kCodeStart + serial_of(n) + kCodeEnd; }
std::string reading_of(int n) { return fmt::format("5ca9d0ab-0000-4000-8000-{:012}", n); }

// The scans whose code appears in the clear in `bytes`, by either distinctive part, and whether
// the shared start of the codes appears at all.
struct ClearCodes {
  std::set<int> scans;
  bool shared_start = false;
};

ClearCodes clear_codes_in(std::string_view bytes) {
  ClearCodes found;
  found.shared_start = bytes.find(kCodeStart) != std::string_view::npos;
  const auto serial_at = [&bytes](std::size_t at) -> std::optional<int> {
    if (at + 6 > bytes.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + 6; ++i) {
      if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
      value = value * 10 + (bytes[i] - '0');
    }
    return value < kScans ? std::optional<int>(value) : std::nullopt;
  };
  for (std::size_t at = bytes.find("215"); at != std::string_view::npos;
       at = bytes.find("215", at + 1)) {
    if (const auto serial = serial_at(at + 3)) found.scans.insert(*serial);
  }
  for (std::size_t at = bytes.find(kCodeEnd); at != std::string_view::npos;
       at = bytes.find(kCodeEnd, at + 1)) {
    if (at < 6) continue;
    if (const auto serial = serial_at(at - 6)) found.scans.insert(*serial);
  }
  return found;
}

// Every file the program writes under `folder` (its profile with the scan store and the store's
// journal files, its trace logs and output; not the program and the fake browser) read byte by
// byte: none may hold a scanned code in the clear. The scan store must be there.
void expect_no_code_in_the_clear(const fs::path& folder, const fs::path& database,
                                 const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_TRUE(fs::exists(database)) << database;
  std::size_t store_bytes = 0;
  for (auto entry = fs::recursive_directory_iterator(folder);
       entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry.depth() == 0 &&
        (entry->path().filename() == "bin" || entry->path().filename() == "browser")) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file()) continue;
    const auto bytes = read_file(entry->path());
    if (!bytes) continue;
    if (entry->path().parent_path() == database.parent_path()) store_bytes += bytes->size();
    const ClearCodes found = clear_codes_in(*bytes);
    EXPECT_FALSE(found.shared_start) << entry->path() << " holds the start of the scanned codes";
    EXPECT_TRUE(found.scans.empty())
        << entry->path() << " holds " << found.scans.size() << " scanned codes in the clear, "
        << "the first of serial " << serial_of(found.scans.empty() ? 0 : *found.scans.begin());
  }
  EXPECT_GT(store_bytes, 0U) << "the scan store holds nothing";
}

std::uint64_t seed_of_the_run() {
  if (const char* given = std::getenv("ORVIK_SCANNER_KILL_SEED"); given && *given) {
    return std::strtoull(given, nullptr, 10);
  }
  return std::random_device{}();
}

TEST(ScannerDurabilityTest, AcknowledgedScansReachTheBackendOnceThroughKillsAndNeverInTheClear) {
  const std::uint64_t seed = seed_of_the_run();
  std::cout << "scanner durability seed " << seed << " (ORVIK_SCANNER_KILL_SEED repeats it)\n";
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 random(seed);

  // 5 to 8 kills, each at a scan between the 10th and the 990th and 25 scans at least after the
  // one before, some milliseconds after that scan is posted: the kill lands inside that post or one
  // of the next few.
  const int kill_count = std::uniform_int_distribution<int>(5, 8)(random);
  std::set<int> kill_points;
  while (static_cast<int>(kill_points.size()) < kill_count) {
    const int point = std::uniform_int_distribution<int>(10, kScans - 10)(random);
    if (std::ranges::none_of(kill_points,
                             [point](int other) { return std::abs(other - point) < 25; })) {
      kill_points.insert(point);
    }
  }
  std::uniform_int_distribution<int> kill_delay_us(0, 6000);

  auto standin = testing::start_standin({.signing_ca = testing::test_certs().signing_ca()});
  ASSERT_TRUE(standin);
  (void)standin->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kSession}});

  const auto began = std::chrono::steady_clock::now();
  testing::WindowProgram program(
      *standin, {.certificate = kCertificate, .cabinet = kCabinet, .session = kSession});
  ASSERT_TRUE(program.start());

  std::optional<std::jthread> killer;
  int kills = 0;
  int unanswered = 0;
  std::chrono::steady_clock::duration answering{};
  // The program killed: its store read while it lies as the kill left it, then started again.
  const auto recover = [&]() -> bool {
    killer.reset();  // joined: the kill was sent
    const auto ended = program.program().wait_for_exit(30s);
    EXPECT_EQ(ended, kKilledBySigkill);
    if (ended != kKilledBySigkill) return false;
    std::string files;
    for (const auto& entry : fs::directory_iterator(program.database().parent_path())) {
      files += fmt::format(" {} ({} bytes)", entry.path().filename().string(),
                           entry.is_regular_file() ? entry.file_size() : 0);
    }
    std::cout << "after kill " << kills << " the store is" << files << "\n";
    expect_no_code_in_the_clear(program.folder(), program.database(),
                                fmt::format("after kill {}", kills));
    return program.start();
  };

  for (int n = 0; n < kScans; ++n) {
    if (kill_points.contains(n)) {
      ++kills;
      killer.emplace([pid = program.pid(), delay = kill_delay_us(random)] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        testing::kill_process(pid);
      });
    }
    const std::string body = json{{"code", code_of(n)}, {"reading_id", reading_of(n)}}.dump();
    for (;;) {
      const auto sent = std::chrono::steady_clock::now();
      const RawReply reply = program.client().call("POST", "/local/scanner/read", body);
      const json answer = json::parse(reply.body, nullptr, false);
      if (reply.status == 200 && answer == json{{"queued", true}, {"reading_id", reading_of(n)}}) {
        answering += std::chrono::steady_clock::now() - sent;
        break;
      }
      // No answer, or one cut short, comes only from a killed program; any whole answer but the
      // acknowledgement is a failure.
      const bool cut = reply.status == 0 || answer.is_discarded();
      ASSERT_TRUE(cut && killer) << "scan " << n << ": " << reply.status << " " << reply.body;
      ++unanswered;
      ASSERT_TRUE(recover());
    }
  }
  // The last kill came after the last post: the final run starts here.
  if (killer) {
    ASSERT_TRUE(recover());
  }
  const auto posted = std::chrono::steady_clock::now();

  // The final run delivers what is left: the program's pending count falls to 0, and is given up
  // on when it stays put for a minute. A reading is settled after the backend's answer, so every
  // scan has then reached the stand-in.
  json state;
  std::int64_t least_pending = -1;
  auto progressed = std::chrono::steady_clock::now();
  for (;;) {
    state = program.client().call_json("GET", "/local/scanner/state");
    const std::int64_t pending = state.is_object() ? state.value("pending", std::int64_t{-1}) : -1;
    if (pending == 0) break;
    if (pending >= 0 && (least_pending < 0 || pending < least_pending)) {
      least_pending = pending;
      progressed = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - progressed > 60s) {
      ADD_FAILURE() << "the outbox stopped draining: " << state.dump().substr(0, 300);
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  const json scans = standin->scanning_scans();
  const auto drained = std::chrono::steady_clock::now();

  // Each reading id counted exactly once, with its own code, in the session; receipts again of a
  // reading whose settling a kill cut off are the backend's to answer as before, at most one per
  // kill (the sender has one reading in flight).
  std::map<std::string, int> first_receipts;
  int repeated = 0;
  std::vector<std::string> wrong;
  for (const json& scan : scans) {
    const std::string reading = scan.value("reading_id", "");
    const bool repeat = scan.value("repeat", false);
    repeat ? ++repeated : ++first_receipts[reading];
    const std::optional<int> n =
        reading.starts_with(reading_of(0).substr(0, 24)) && reading.size() == 36
            ? std::optional<int>(std::stoi(reading.substr(24)))
            : std::nullopt;
    if (!n || *n >= kScans || scan.value("code", "") != code_of(*n) ||
        scan.value("session_id", "") != kSession || scan.value("cabinet_id", json()) != kCabinet ||
        (!repeat && scan.value("answer", json()) != "accepted")) {
      wrong.push_back(scan.dump());
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " receipts of another reading, code, session, or a code counted "
                                "twice; the first: "
                             << (wrong.empty() ? "" : wrong.front());
  std::vector<int> missing;
  std::vector<int> doubled;
  for (int n = 0; n < kScans; ++n) {
    const int receipts = first_receipts[reading_of(n)];
    if (receipts == 0) missing.push_back(n);
    if (receipts > 1) doubled.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " acknowledged scans never reached the stand-in, the first: "
                               << (missing.empty() ? -1 : missing.front());
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " scans counted more than once, the first: "
                               << (doubled.empty() ? -1 : doubled.front());
  EXPECT_EQ(first_receipts.size(), static_cast<std::size_t>(kScans)) << "unknown reading ids";
  EXPECT_LE(repeated, kills) << "scans sent again beyond one per kill";

  // A normal end, then the store read as it was left: one row per reading, all delivered, no
  // content kept.
  program.program().terminate();
  EXPECT_EQ(program.program().wait_for_exit(30s), 0);
  expect_no_code_in_the_clear(program.folder(), program.database(), "after the final run");
  auto connection = scanner::Connection::open(program.database());
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  auto rows = connection->prepare(
      "SELECT state,COUNT(*),COUNT(content) FROM readings GROUP BY state ORDER BY state");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> states;
  while (rows->step().value_or(false)) {
    states[rows->text(0)] = {rows->int64(1), rows->int64(2)};
  }
  const std::map<std::string, std::pair<std::int64_t, std::int64_t>> expected_states = {
      {"accepted", {kScans, 0}}};
  EXPECT_EQ(states, expected_states);

  const auto seconds = [](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count();
  };
  std::cout << fmt::format(
      "scanner durability: {} kills, {} posts unanswered and posted again, {} runs, {} scans "
      "sent again after a kill; posting {:.1f} s ({:.1f} ms a stored scan's answer), draining "
      "{:.1f} s\n",
      kills, unanswered, program.runs(), repeated, seconds(began, posted),
      std::chrono::duration<double, std::milli>(answering).count() / kScans,
      seconds(posted, drained));
}

}  // namespace
}  // namespace orvik
